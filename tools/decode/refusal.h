// Why an input is not a stream the decoder reads, told from the input's own first bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the refused input is, as one phrase for the user: empty, not WavPack (and what it looks
// like), WavPack of a stream version or kind the decoder does not read, or damaged WavPack.
// start: the first bytes the failed open read, and all it read unless more_unseen is set.
// engine_message: the open's own message.
std::string refusal_cause(const std::vector<uint8_t> &start, bool more_unseen,
                          const std::string &engine_message);
