// The status-line reader over arbitrary child output, cut into two reads anywhere: it must never
// fault (the run has AddressSanitizer and UBSan). The exact reading of every shape of status
// line, after other output and cut at every byte, is pinned by the relay tests.
// Then password masking of the same text around a URL whose password holds a byte the text lacks
// and any of the text's bytes but '/' and blanks ('@', '#', '?' and quotes included; a '/' or a
// blank before an '@' leaves the address ambiguous, the relay tests pin those), once bare and once
// quoted as ffmpeg names an input, with a token query parameter: the password and the token must
// go and the rest of the URL stay, a second pass changes nothing, each masked value grows by 2
// bytes at most, and text without '@' or '=' is left alone.
#include "ffmpeg/FailureDiagnosis.h"
#include "ffmpeg/OutputMonitor.h"
#include "platform/SecretMask.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    OutputLineReader reader;
    reader.Feed(text.substr(0, cut));
    reader.Feed(text.substr(cut));
    ParseStatusLine(std::string(text));

    std::string around(text), password = "\x7f" + around.substr(0, 12);
    std::erase(around, '\x7f');
    std::erase_if(password, [](char c) { return c == '\0' || std::strchr("/ \t\r\n\f\v", c); });
    const std::string url = "rtsp://admin:" + password + "@cam:554/a@b?x=1&Token=" + password.substr(0, 1),
                      in = around + " " + url + " from '" + url + "':" + around;
    const std::string out = MaskPasswords(in);
    const std::size_t grows = std::count(in.begin(), in.end(), '@') + std::count(in.begin(), in.end(), '=');
    if (out.find('\x7f') != std::string::npos || MaskPasswords(out) != out || out.size() > in.size() + 2 * grows ||
        out.find(" rtsp://admin:***@cam:554/a@b?x=1&Token=*** from 'rtsp://admin:***@cam:554/a@b?x=1&Token=***':") ==
            std::string::npos ||
        (around.find_first_of("@=") == std::string::npos && MaskPasswords(around) != around))
        __builtin_trap();
    return 0;
}
