#pragma once
// True when the bait came back changed: an active infector is at work.
[[nodiscard]] bool BaitTestExe();
[[nodiscard]] bool BaitTestCom();
