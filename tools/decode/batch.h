// Every input of the command line, one after the other or side by side, and the batch's summary.
#pragma once

#include <string>
#include <vector>

#include "transcode.h"

// Does every input: in this process one after the other when jobs is 1, else in up to jobs child
// processes at a time (0: one per processor), since the plug-in decodes one stream per process.
// Each child's standard output and error are passed on whole, in the order of the inputs. After
// more than one decoded or verified input, one summary line. Returns whether every input was done.
bool run_batch(const Host &host, const std::vector<std::string> &inputs, int jobs);
