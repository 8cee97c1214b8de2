// Helpers shared by the tests.
#pragma once

#include <string>

#include "plugin_loader.h"

// The built plug-in, loaded once per test binary as a host loads it.
WavpackPlugin &loaded_plugin();

// The folder of real WavPack files, or an empty string when it is not beside the project.
std::string corpus_dir();
