#include "commands/CommandOutput.h"

namespace commands {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Lead {
    int continuations;       // bytes that must follow
    unsigned char low, high; // range of the first of them; later ones are 80..BF
};

// How a lead byte goes on, per the Unicode table of well-formed UTF-8 byte sequences.
bool leadOf(unsigned char byte, Lead& lead) {
    if (byte >= 0xC2 && byte <= 0xDF) lead = {1, 0x80, 0xBF};
    else if (byte == 0xE0) lead = {2, 0xA0, 0xBF};
    else if (byte == 0xED) lead = {2, 0x80, 0x9F};
    else if (byte >= 0xE1 && byte <= 0xEF) lead = {2, 0x80, 0xBF};
    else if (byte == 0xF0) lead = {3, 0x90, 0xBF};
    else if (byte >= 0xF1 && byte <= 0xF3) lead = {3, 0x80, 0xBF};
    else if (byte == 0xF4) lead = {3, 0x80, 0x8F};
    else return false;
    return true;
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        Lead lead{};
        if (!leadOf(byte, lead)) {
            text.append(replacement);
            ++i;
            continue;
        }
        size_t end = i + 1;
        unsigned char low = lead.low;
        unsigned char high = lead.high;
        bool complete = true;
        for (int k = 0; k < lead.continuations; ++k, low = 0x80, high = 0xBF) {
            if (end >= bytes.size()) {
                complete = false;
                break;
            }
            auto next = static_cast<unsigned char>(bytes[end]);
            if (next < low || next > high) {
                complete = false;
                break;
            }
            ++end;
        }
        if (complete) {
            text.append(bytes.substr(i, end - i));
        } else {
            // The bytes consumed so far form one maximal subpart; the offending byte starts anew.
            text.append(replacement);
        }
        i = end;
    }
    return text;
}

std::string commandOutputText(std::string_view bytes) {
    std::string text = decodeUtf8Lossy(bytes);
    if (text.size() <= maxOutputTextBytes) return text;
    // The text is valid UTF-8, so the cut moves back over continuation bytes to where a character
    // begins; a replacement character for the cut one would not fit under the cap.
    size_t cut = maxOutputTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

}  // namespace commands
