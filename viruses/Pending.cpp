#include "viruses/Recognisers.h"

// The recognisers find nothing yet.
void CheckAndromeda() {}
void CheckCOMcom() {}
void CheckPifPaf() {}
void CheckJesus() {}
void CheckCoincidence() {}
void CheckLEGOzz() {}
void CheckAntiWin() {}
void RepairWinCom() {}
