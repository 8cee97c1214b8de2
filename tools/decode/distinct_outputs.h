// Inputs whose outputs would be one file, found before anything is decoded.
#pragma once

#include "options.h"

// Whether every input of a decode goes to an output of its own that is no other input: by path
// (its folder resolved), and by device and inode where the file exists. Each clash is one line on
// standard error naming both inputs; then nothing is decoded.
bool outputs_are_distinct(const Options &options);
