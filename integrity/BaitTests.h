#pragma once
// Two small harmless programs written, closed, touched and measured again:
// a resident infector that acts on such requests changes their length.
// True when the bait came back changed.
[[nodiscard]] bool BaitTestExe();
[[nodiscard]] bool BaitTestCom();

// The bait's byte at `offset`, for its 4096 bytes.
[[nodiscard]] unsigned char ExeBaitByte(unsigned offset);
[[nodiscard]] unsigned char ComBaitByte(unsigned offset);
