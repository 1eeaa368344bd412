#pragma once
// The fixed screens: the banner, the title line, the help pages and the
// story pages.

void DrawLogo();
void WriteTitleLine();
void ShowHelp();
void ShowStory();
// The page break: a line, one key, and every key already waiting dropped.
void WaitForKey();
