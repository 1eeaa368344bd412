#pragma once
// The file-virus recognisers, in the order file examination calls them,
// and the repair of a WIN.COM that AntiWin damaged.

void CheckAndromeda();
void CheckCOMcom();
void CheckPifPaf();
void CheckJesus();
void CheckCoincidence();
void CheckLEGOzz();
void CheckAntiWin();
void RepairWinCom();

// All seven, in their fixed order, each whatever the earlier ones found.
void RunRecognisers();
