#include "ffmpeg/FailureDiagnosis.h"
#include "ffmpeg/OutputMonitor.h"
#include "ffmpeg/TranscoderCompat.h"
#include "platform/SecretMask.h"
#include "support/LocalServers.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

// Each row fails the installed ffmpeg on 127.0.0.1 for one reason and reads the verdict from what
// it printed, kept as a row's tail keeps it; rows without arguments are ends ffmpeg never reports.
TEST(FailureDiagnosis, RealFailuresOfFfmpeg)
{
    using C = FailureCause; using S = FailureSide;
    const TempDir dir("camrelay-diagnosis");
    const std::string d = dir.Path(), rtmp = "rtmp://127.0.0.1:" + std::to_string(FreeTcpPort()),
                      closed = std::to_string(FreeTcpPort()), lsn = std::to_string(FreeTcpPort());
    // The clip (H.264 + AAC, 3 s), H.265, 4:2:2 and G.726 clips, a file that is no media; nginx with
    // the clip looped on live/busy and a "deny" application whose on_publish is answered 403; the
    // camera asking for admin / right.
    ShellServer servers;
    ASSERT_TRUE(servers.Start("cd " + d + " && make_test_clip c.mp4 3 && V='-f lavfi -i testsrc=s=160x120 -t 1' && "
        "ffmpeg -v error $V -c:v libx265 -pix_fmt yuv420p -x265-params log-level=error h.mp4 && ffmpeg -v error $V -pix_fmt yuv422p p.mp4 && "
        "ffmpeg -v error -f lavfi -i sine -t 1 -ar 8000 -c:a adpcm_g726 g.mkv && echo no media > j.mp4 && cd - && "
        "start_nginx_rtmp nginx " + rtmp.substr(17) + " $(free_port) && spawn_server busy.log ffmpeg -re -stream_loop -1 -i " + d +
        "/c.mp4 -c copy -f flv " + rtmp + "/live/busy && start_rtsp_sim rtsp.log $(free_port) admin right",
        "$RTSP_URL")) << servers.Log();
    const std::string cam = std::regex_replace(servers.Ready(), std::regex("//"), "//admin:right@");
    // Helpers listening on lsn: one that never answers, an RTMP server that leaves after 1 s, an
    // HTTP server answering the status its path starts with, the clip served once as HTTP-FLV, and
    // the camera (run where no UDP gets through).
    const std::string mute = "/usr/bin/python3 -c 'import socket,time;s=socket.create_server((\"127.0.0.1\"," + lsn + "));time.sleep(30)'",
                      drop = "ffmpeg -v quiet -listen 1 -i rtmp://127.0.0.1:" + lsn + "/live/s -t 1 -f null -",
                      status = "/usr/bin/python3 -c 'import http.server as h\nclass H(h.BaseHTTPRequestHandler):\n def do_GET(s):"
                               "s.send_response(int(s.path[1:4]));s.end_headers()\nh.HTTPServer((\"127.0.0.1\"," + lsn + "),H).serve_forever()'",
                      once = "ffmpeg -re -i " + d + "/c.mp4 -c copy -f flv -listen 1 http://127.0.0.1:" + lsn + "/s.flv",
                      camera = "/usr/bin/python3 \"$CAMRELAY_SCRIPTS_DIR/rtsp_sim.py\" " + lsn, web = "http://admin:right@127.0.0.1:" + lsn;
    // A row in a network namespace of its own, where every UDP packet is dropped.
    const std::string noUdp = "exec unshare -n bash -c 'source \"$0\" && ip link set lo up && nft \"add table inet t; add chain inet t i "
        "{ type filter hook input priority 0; }; add rule inet t i meta l4proto udp drop\" && b=$1 && shift && eval \"$b\"' "
        "\"$CAMRELAY_SCRIPTS_DIR/lib-servers.sh\" \"$@\"";
    struct Row { const char* name; std::string helper, src, args, dst; C cause; S side; AttemptEnd end = {}; int seconds = 20; const char* says = ""; };
    const FfmpegTraits ffmpeg = QueryFfmpegTraits("/usr/bin/ffmpeg");
    const bool hevcInFlv = ffmpeg.flvHevc, seven = ffmpeg.version.rfind("7.", 0) == 0;
    // The deciding line of each cause as ffmpeg 5.1 (Debian 12) and 7.1 (Debian 13) print it.
    const std::map<std::string, std::pair<std::string, std::string>> seen = {
        {"refused camera", {"/test: Connection refused", "Connection refused"}},
        {"refused server", {"/live/o: Connection refused", "Error opening output files: Connection refused"}},
        {"unknown host", {"Failed to resolve hostname cam.invalid", "Failed to resolve hostname cam.invalid"}},
        {"server mute", {"/live/o: Connection timed out", "Error opening output files: Connection timed out"}},
        {"rtsp 401", {"method DESCRIBE failed: 401 Unauthorized", "method DESCRIBE failed: 401Unauthorized"}},
        {"rtsp 404", {"method DESCRIBE failed: 404 Not Found", "method DESCRIBE failed: 404Not Found"}},
        {"no application (server)", {"/nosuchapp/s: Input/output error", "Error opening output rtmp://"}},
        {"no application (camera)", {"/nosuchapp/s: Input/output error", "Error opening input file rtmp://"}},
        {"stream in use", {"Server error: Already publishing", "Server error: Already publishing"}},
        {"hevc copied", {"Video codec hevc not compatible with flv", "Failed to update header"}},
        {"g726 copied", {"Audio codec adpcm_g726 not compatible with flv", "Audio codec adpcm_g726 not compatible with flv"}},
        {"4:2:2 in main", {"main profile doesn't support 4:2:2", "main profile doesn't support 4:2:2"}},
        {"watermark missing", {"Failed to avformat_open_input", "Failed to avformat_open_input"}},
        {"encoder missing", {"Unknown encoder 'libfaac'", "Unknown encoder 'libfaac'"}},
        {"no media", {"j.mp4: Invalid data found when processing input", "Error opening input files: Invalid data found"}},
        {"publish refused", {"/deny/s: Input/output error", "Error opening output rtmp://"}},
        {"no stream name", {"/deny: Input/output error", "Error opening output rtmp://"}},
        {"http 404", {"Server returned 404 Not Found", "Server returned 404 Not Found"}},
        {"http 403", {"Server returned 403 Forbidden", "Server returned 403 Forbidden"}},
        {"http 401", {"Server returned 401 Unauthorized", "Server returned 401 Unauthorized"}},
        {"rtsp on an http port", {"/test: Invalid data found", "Error opening input: Invalid data found"}},
        {"publish to an http port", {"Cannot read RTMP handshake response", "Cannot read RTMP handshake response"}},
        {"camera ended", {"Failed to update header", "Failed to update header"}},
        {"udp blocked", {"Could not find codec parameters for stream 0", "Could not find codec parameters for stream 0"}},
    };
    const Row rows[] = {
        {"refused camera", "", "rtsp://127.0.0.1:" + closed + "/test", "-c copy", rtmp + "/live/o", C::ConnectionRefused, S::Camera},
        {"refused server", "", d + "/c.mp4", "-c copy", "rtmp://127.0.0.1:" + closed + "/live/o", C::ConnectionRefused, S::Server},
        {"unknown host", "", "rtsp://admin:right@cam.invalid/test", "-c copy", rtmp + "/live/o", C::HostUnknown, S::Camera},
        // ffmpeg cuts the address at the password's '#' and looks up "pw.invalid".
        {"password with '@' and '#'", "", "rtsp://admin:right@pw.invalid#1@127.0.0.1:" + closed + "/test", "-c copy", rtmp + "/live/o",
         C::PasswordUnescaped, S::Camera, {}, 20, "# 写成 %23"},
        {"publish password with '#'", "", d + "/c.mp4", "-c copy", "rtmp://u:right#1@127.0.0.1:" + closed + "/live/o",
         C::PasswordUnescaped, S::Server},
        {"server mute", mute, d + "/c.mp4", "-c copy -rw_timeout 1000000", "rtmp://127.0.0.1:" + lsn + "/live/o", C::TimedOut, S::Server},
        {"rtsp 401", "", std::regex_replace(cam, std::regex("right"), "wrong%21pw"), "-c copy", rtmp + "/live/o", C::RtspUnauthorized, S::Camera},
        {"rtsp 404", "", cam + "/nosuch", "-c copy", rtmp + "/live/o", C::RtspNotFound, S::Camera},
        {"rtsp 461", "", cam, "-c copy", rtmp + "/live/o", C::RtspTransport, S::Camera},
        // nginx-rtmp closes at once for an application it lacks and for a refused publish alike.
        {"no application (server)", "", d + "/c.mp4", "-c copy", rtmp + "/nosuchapp/s", C::PublishRefused, S::Server},
        {"publish refused", "", d + "/c.mp4", "-c copy", rtmp + "/deny/s", C::PublishRefused, S::Server, {}, 20, "服务器拒绝推流："},
        {"no stream name", "", d + "/c.mp4", "-c copy", rtmp + "/deny", C::NoStreamName, S::Server},
        {"http 404", status, web + "/404/a.flv", "-c copy", rtmp + "/live/o", C::HttpNotFound, S::Camera},
        {"http 403", status, web + "/403/a.m3u8", "-c copy", rtmp + "/live/o", C::HttpForbidden, S::Camera},
        {"http 401", status, web + "/401/a.flv", "-c copy", rtmp + "/live/o", C::HttpUnauthorized, S::Camera},
        {"rtsp on an http port", status, "rtsp://127.0.0.1:" + lsn + "/test", "-c copy", rtmp + "/live/o", C::WrongProtocol, S::Camera},
        {"publish to an http port", status, d + "/c.mp4", "-c copy", "rtmp://127.0.0.1:" + lsn + "/live/o", C::WrongProtocol, S::Server},
        {"camera ended", once, "http://127.0.0.1:" + lsn + "/s.flv", "-c copy", rtmp + "/live/n", C::StreamEnded, S::Camera},
        // The camera answers DESCRIBE, SETUP and PLAY over TCP; its UDP never arrives. The watchdog's
        // end, as a SIGTERM after 15 s (the engine's kill leaves ffmpeg no time to say more).
        {"udp blocked", camera, "rtsp://127.0.0.1:" + lsn + "/test", "-c copy", rtmp + "/live/u", C::UdpBlocked, S::Camera, {0, 0, 30, "", false}, 15, "勾选“TCP模式拉监控视频”"},
        // A camera that never answers, pulled over UDP: it may be online with UDP blocked.
        {"mute camera", mute, "rtsp://127.0.0.1:" + lsn + "/test", "-c copy", rtmp + "/live/m", C::Stalled, S::Camera, {0, 0, 30, "", false}, 3, "勾选“TCP模式拉监控视频”"},
        {"no application (camera)", "", rtmp + "/nosuchapp/s", "-c copy", rtmp + "/live/o", C::RtmpAppUnknown, S::Camera},
        {"stream in use", "", d + "/c.mp4", "-c copy", rtmp + "/live/busy", C::StreamInUse, S::Server},
        {"server leaves", drop, d + "/c.mp4", "-c copy", "rtmp://127.0.0.1:" + lsn + "/live/s", C::ServerClosed, S::Server},
        // 7.1 muxes it and ends with the clip, as a camera ending its stream: the server would have to
        // refuse it (nginx-rtmp takes it silently and serves nothing), so nothing names the codec.
        hevcInFlv ? Row{"hevc copied", "", d + "/h.mp4", "-c copy", rtmp + "/live/h", C::StreamEnded, S::Camera}
                  : Row{"hevc copied", "", d + "/h.mp4", "-c copy", rtmp + "/live/h", C::HevcInFlv, S::Camera},
        {"g726 copied", "", d + "/g.mkv", "-c copy", rtmp + "/live/g", C::AudioCodecInFlv, S::Camera},
        {"4:2:2 in main", "", d + "/p.mp4", "-vcodec libx264 -vprofile main", rtmp + "/live/p", C::PixelFormatProfile, S::Camera},
        {"watermark missing", "", d + "/c.mp4", "-vcodec libx264 -vf movie=" + d + "/none.png[w];[in][w]overlay", rtmp + "/live/w", C::WatermarkUnreadable, S::Local},
        {"encoder missing", "", d + "/c.mp4", "-vcodec copy -acodec libfaac", rtmp + "/live/e", C::EncoderMissing, S::Local},
        // SIGTERM after 1 s: ffmpeg says "received signal 15", or (before its handler is set, as
        // on a loaded machine) the shell reports exit code 143: a signal either way.
        {"sigterm", "", d + "/c.mp4", "-c copy", rtmp + "/live/t", C::Signal, S::Local, {}, 1},
        {"no media", "", d + "/j.mp4", "-c copy", rtmp + "/live/j", C::Other, S::Camera},
        {"no media, as a URL", "", "file://" + d + "/j.mp4", "-c copy", rtmp + "/live/j", C::Other, S::Camera},
        {"stalled", "", "", "", "", C::Stalled, S::Camera, {0, 0, 30, "", {}}},
        // A re-encode last measured at a fifth of real time: this machine, not the camera.
        {"stalled re-encode", "", "", "", "", C::MachineTooSlow, S::Local, {0, 0, 30, "", true, 0.21}, 20, "转码速度只有 0.21 倍实时"},
        {"killed", "", "", "", "", C::Signal, S::Local, {137, 9, 0, "", {}}},
        {"hung up", "", "", "", "", C::Signal, S::Local, {0, 1, 0, "", {}}},
        {"terminated, as a shell says", "", "", "", "", C::Signal, S::Local, {143, 0, 0, "", {}}},
        {"exit 255", "", "", "", "", C::Other, S::Unknown, {255, 0, 0, "", {}}},
        {"exit 1, nothing named", "", "", "", rtmp + "/live/o", C::Other, S::Unknown, {1, 0, 0, "", {}}},  // not the server's
        {"no ffmpeg", "", "", "", "", C::FfmpegMissing, S::Local, {1, 0, 0, "找不到 ffmpeg，已查找：/opt/x/ffmpeg、/usr/bin/ffmpeg", {}}},
        {"ffmpeg gone", "", "", "", "", C::FfmpegMissing, S::Local, {1, 0, 0, "无法启动 ffmpeg（/opt/x/ffmpeg）：文件或目录不存在", {}}},
        {"not executable", "", "", "", "", C::FfmpegNotExecutable, S::Local, {1, 0, 0, "无法启动 ffmpeg（/opt/x/ffmpeg）：权限不足", {}}},
        {"no pipe", "", "", "", "", C::NoPipe, S::Local, {1, 0, 0, "无法创建管道：本程序打开的文件过多（文件描述符已用尽）", {}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> lines;
        AttemptEnd end = row.end;
        std::string line, out;
        if (!row.src.empty()) {
            // -rtsp_transport only for the camera's 461 row: it asks the camera for multicast.
            line = (row.cause == C::RtspTransport ? "-rtsp_transport udp_multicast " : "") + std::string("-re -i ") +
                row.src + " " + row.args + " -f flv " + row.dst;
            std::vector<std::string> args = {std::to_string(row.seconds), lsn};
            for (std::istringstream words(line); words >> args.emplace_back();) {}
            args.pop_back();
            const bool isolated = row.cause == C::UdpBlocked;
            std::string run = row.helper + (row.helper.empty() ? "" : " >/dev/null 2>&1 & until grep -qi "
                "\":$(printf %04X $2) 00000000:0000 0A\" /proc/net/tcp; do sleep 0.05; done; ") + "trap 'kill $(jobs -p) "
                "2>/dev/null' EXIT; timeout --preserve-status -k 2 $1 ffmpeg -nostdin \"${@:3}\"";
            if (isolated)
                args.insert(args.begin(), std::exchange(run, noUdp));
            end.exitCode = RunShell(run, args, 60, &out);
            auto tail = std::make_shared<OutputTail>();
            OutputLineReader reader(tail);   // the row's tail, as the engine keeps it
            reader.Feed(out), reader.Flush();
            lines = tail->Lines();
        }
        SCOPED_TRACE(line + "\n" + out);
        RememberSecretsOf(row.src), RememberSecretsOf(row.dst);  // as the engine does at each launch
        const Diagnosis g = DiagnoseFailure(lines, end, row.src, row.dst);
        EXPECT_STREQ(g.name, FailureCauseName(row.cause)) << g.line;
        EXPECT_STREQ(FailureSideText(g.side), FailureSideText(row.side)) << g.sentence;
        EXPECT_NE(g.sentence.find(row.says), std::string::npos) << g.sentence;
        if (const auto it = seen.find(row.name); it != seen.end()) {
            EXPECT_NE(g.line.find(seven ? it->second.second : it->second.first), std::string::npos) << g.line;
        }
        for (const std::string& text : {g.sentence, g.line, g.label})
            EXPECT_TRUE(text.find("right") == std::string::npos && text.find("wrong%21pw") == std::string::npos &&
                        text.find("pw.invalid") == std::string::npos) << text;
        EXPECT_TRUE(g.line.empty() || g.line == MaskPasswords(end.startError) ||
                    std::any_of(lines.begin(), lines.end(), [&](auto& l) { return g.line == MaskPasswords(l); })) << g.line;
    }
}

// Every form a password takes in a line, bare and as ffmpeg quotes it: the user-info up to the
// last '@' before the host whatever it holds, password-like query parameters, and the secrets of
// an address given to RememberSecretsOf where no rule finds them. A second pass changes nothing.
TEST(FailureDiagnosis, MasksEveryFormOfPassword)
{
    RememberSecretsOf("rtsp://admin:12 34x@cam/s?user=admin&token=T0k3n99");  // ffmpeg takes both
    RememberSecretsOf("rtsp://admin:p@ss#1@host/x");  // ffmpeg looks up the host "ss"
    const struct { const char* in; const char* out; } rows[] = {
        {"rtsp://admin:pw@cam/x: Connection refused", "rtsp://admin:***@cam/x: Connection refused"},
        {"rtsp://admin:p@ss#1@host/x", "rtsp://admin:***@host/x"},
        {"rtsp://admin:p#ss@127.0.0.1:1/x: Invalid argument", "rtsp://admin:***@127.0.0.1:1/x: Invalid argument"},
        {"rtsp://admin:p?ss@h/x rtsp://admin:p:ss%41@h/x", "rtsp://admin:***@h/x rtsp://admin:***@h/x"},
        {"[tcp @ 0x5] Failed to resolve hostname ss: Name or service not known",
         "[tcp @ 0x5] Failed to resolve hostname ***: Name or service not known"},
        {"[rtmp @ 0x6] Cannot open connection tcp://ss:1935?tcp_nodelay=0", "[rtmp @ 0x6] Cannot open connection tcp://***:1935?tcp_nodelay=0"},
        {"Failed to resolve hostname ssh.example: ss", nullptr},
        {"from 'rtsp://admin:p/s?s@host:554/a':", "from 'rtsp://admin:***@host:554/a':"},
        {"Input #0, rtsp, from 'rtsp://admin:pa'ss w<rd@host/c':", "Input #0, rtsp, from 'rtsp://admin:***@host/c':"},
        {"rtsp://TOKEN@host/ rtmp://u:v@srv/live", "rtsp://***@host/ rtmp://u:***@srv/live"},
        {"from 'rtsp://admin:pw@cam:554/a@b?x=1': a@b", "from 'rtsp://admin:***@cam:554/a@b?x=1': a@b"},
        {"rtsp://cam/live?channel=1&user=admin&password=X", "rtsp://cam/live?channel=1&user=admin&password=***"},
        {"rtmp://srv/live/k?user=admin&PASS=a:b: Broken pipe", "rtmp://srv/live/k?user=admin&PASS=***: Broken pipe"},
        {"from 'rtsp://admin:12 34x@cam/s?auth=x y':", "from 'rtsp://admin:***@cam/s?auth=*** y':"},
        {"token T0k3n99 refused", "token *** refused"},
        {"rtsp://127.0.0.1:5555: Connection refused; http://[::1]:80/a@b user:x@y", nullptr},
        {"[tcp @ 0x55] Connection to tcp://h:554?timeout=0 failed", nullptr},
    };
    for (const auto& row : rows) {
        const std::string out = MaskPasswords(row.in);
        EXPECT_EQ(out, row.out ? row.out : row.in);
        EXPECT_EQ(MaskPasswords(out), out);
    }
}
