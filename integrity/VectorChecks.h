#pragma once
// Warnings when the disk, timer or DOS vectors look taken over: a handler
// placed high in base memory, or a vector table entry that differs from
// what DOS itself reports.
void CheckVectors();
