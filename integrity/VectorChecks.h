#pragma once
void CheckVectors();
