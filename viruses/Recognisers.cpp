/*
 * Runs the virus checks in sequence; taking and returning nothing, they can communicate only
 * through shared state.
 */
#include "viruses/Recognisers.h"

void RunRecognisers() {
    CheckAndromeda();
    CheckCOMcom();
    CheckPifPaf();
    CheckJesus();
    CheckCoincidence();
    CheckLEGOzz();
    CheckAntiWin();
}
