#pragma once
#include <string>
#include <string_view>

// Passwords kept out of every line the program shows or logs: the masking of camera and server
// addresses (and the secrets remembered from them), used by the log, the failure diagnosis, the
// rows' details and the source checks.

// Every password in text as ***, in the form rtsp://user:***@host (rtsp://***@host for a
// user-info without a colon, ?password=*** for a password-like query parameter), and every
// secret RememberSecretsOf has been given, wherever it appears. The user-info runs to the last
// '@' before the host, whatever the password holds (an '@', '#', '?', '/', a quote or a blank).
// A second pass changes nothing; text without "://", '@', '=' or a remembered secret is
// returned unchanged.
std::string MaskPasswords(std::string_view text);

// Remembers the secrets of one of a channel's addresses (the user-info's password, or a
// user-info without a colon, and the values of password-like query parameters) for the rest of
// the run, so that MaskPasswords blanks them also where no address rule finds them, e.g. in a
// line that quotes the address and whose password holds the quote. Secrets shorter than 4
// characters or holding '*' are left to the address rules. Where ffmpeg misreads the address
// (UserInfoMisread), the piece of the password it takes for the host is blanked where a host
// name stands ("hostname ss", "tcp://ss:1935"), however short. Safe from any thread.
void RememberSecretsOf(std::string_view url);

// Whether ffmpeg takes part of url's user-info for its host or port: a user-info that holds an
// unescaped '/', '?' or '#' ends there for ffmpeg. Its password must then be percent-encoded.
bool UserInfoMisread(std::string_view url);
