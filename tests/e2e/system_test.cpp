// The whole program as an operator runs it: the built CamRelay copied into a private folder with
// ffmpeg beside it, a config.ini with two channels stored as running and auto-run on, a private
// nginx-rtmp and the RTSP camera simulator on 127.0.0.1, standard output and standard error
// closed. Everything is observed from outside: the status log, /proc, ffprobe and the settings file.
#include "E2eFixture.h"
#include "ffmpeg/TranscoderCompat.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

const std::string kNames[2] = {"前门摄像头", "大厅\"转码\""};


bool IsRelaying(const std::string& text) { return std::regex_match(text, std::regex("开始直播 [0-9]+kbps")); }
bool IsFailure(const std::string& text) { return text.rfind("连续", 0) == 0; }

// One raw HTTP GET of path from 127.0.0.1:port through bash's /dev/tcp, naming host: the answer, or "".
std::string Http(int port, const std::string& path, const std::string& host = "127.0.0.1")
{
    std::string answer;
    RunCommand({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/$0 && printf '%s' \"$1\" >&3 && cat <&3", std::to_string(port),
                "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\nConnection: close\r\n\r\n"},
               10, &answer);
    return answer;
}

// The value of one metrics sample ("<name>{<labels>} <value>"), -1 when it is missing.
// Stops a process for `stopped` of every `stopped + running` until destroyed, then lets it run.
class ChildThrottle {
public:
    ChildThrottle(pid_t pid, std::chrono::milliseconds stopped, std::chrono::milliseconds running)
        : m_thread([=, this] {
              while (!m_done && pid > 0) {
                  ::kill(pid, SIGSTOP);
                  std::this_thread::sleep_for(stopped);
                  ::kill(pid, SIGCONT);
                  std::this_thread::sleep_for(running);
              }
          })
    {
    }
    ~ChildThrottle()
    {
        m_done = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

double Sample(const std::string& metrics, const std::string& nameAndLabels)
{
    const std::size_t at = metrics.find("\n" + nameAndLabels + " ");
    return at == std::string::npos ? -1 : std::stod(metrics.substr(at + nameAndLabels.size() + 2));
}

// CamRelay is started by SetUp and killed by TearDown, with any relay child still running.
class SystemTest : public ::testing::Test {
protected:
    // The headless fixture runs the service on the folder instead of the window beside it.
    virtual bool Headless() const { return false; }
    void SetUp() override
    {
        e2e::StartServers();
        const std::string camera = e2e::Local().cameraUrl;
        ASSERT_FALSE(HasFailure());
        // A folder name with CJK characters and a blank: config.ini and ffmpeg must still be
        // found beside the program.
        const std::string dir = m_root.File("中继 程序");
        std::filesystem::create_directory(dir);
        std::filesystem::copy_file(CAMRELAY_BIN_DIR "/CamRelay", dir + "/CamRelay");
        std::filesystem::create_symlink("/usr/bin/ffmpeg", dir + "/ffmpeg");
        // A status file that is a FIFO must not hang the window at the first start.
        ASSERT_EQ(0, ::mkfifo((dir + "/NetStatus.txt").c_str(), 0644));
        // Channel 0 copies the camera's video and re-encodes its A-law audio (FLV cannot carry
        // it); channel 1 re-encodes both. Both are stored as running, so auto-run resumes them; the
        // service starts them whatever m_bAutoRun says. Its file has a line spaced by hand, as an
        // operator of a service would write it: starting the channels must not rewrite it.
        std::ofstream(m_ini = dir + "/config.ini", std::ios::binary)
            << "[SET DEFAULT VALUE]\nnextId=2\nm_bAutoRun=" << !Headless() << "\nm_bRTSPuseTCP"
            << (Headless() ? " = 1\n" : "=1\n") << Channels(camera);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        m_log = dir + "/CamRelay.log";
        m_statusPort = FreeTcpPort();
        // The service without a display; the window with closed standard streams, which must stop
        // nothing (the status log still has every line), and a PATH without ffmpeg, so that only
        // the one beside the program can run.
        ASSERT_TRUE(Headless() ? m_run.Start({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                              CAMRELAY_BIN_DIR "/CamRelay", "--headless", "--dir", dir,
                                              "--status-port", std::to_string(m_statusPort), "--status-host", "relay1"},
                                             m_root.File("stderr.log"))
                               : m_run.Start({"env", "PATH=/nonexistent", "/bin/sh", "-c", "exec \"$0\" <&- >&- 2>&-",
                                              dir + "/CamRelay"}, ""));
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "--- CamRelay.log ---\n" << ReadFile(m_log) << "--- end ---\n";
        m_run.Stop(SIGKILL, 1.0);
        for (pid_t pid : Relays())
            ::kill(pid, SIGKILL);
    }

    virtual std::string Channels(const std::string& camera)
    {
        return apptest::Keys(0, "AdChannel=1") + apptest::StoredChannel(0, kNames[0], camera, Url(0)) +
               apptest::Keys(1, "checkstate1=1\nVdBitRate=800\nVdRameRate=25\nVdProFile=main\nVdTransCode=是") +
               apptest::StoredChannel(1, kNames[1], camera, Url(1));
    }
    static std::string Url(int row) { return e2e::Url("cam" + std::to_string(row)); }
    // Live processes publishing to our server: CamRelay's ffmpeg children.
    static std::vector<pid_t> Relays() { return ProcessProbe::ProcessesWithArg(e2e::Url("cam")); }

    // Events CamRelay logged for a row ("<stamp> 信号 <name> (id <row>): <event>"), in order; a
    // line still being written does not count.
    std::vector<std::string> Statuses(int row) const
    {
        const std::regex line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d 信号 " + kNames[row] + " \\(id " +
                              std::to_string(row) + "\\): (.*)");
        std::vector<std::string> texts;
        std::istringstream lines(ReadFile(m_log));
        std::smatch match;
        for (std::string text; std::getline(lines, text) && !lines.eof();)
            if (std::regex_match(text, match, line))
                texts.push_back(match[1]);
        return texts;
    }
    // Index of the first status of row after index `after` that matches, waiting up to the
    // timeout; -1 when none came.
    int WaitStatus(int row, int after, bool (*match)(const std::string&), std::chrono::seconds timeout) const
    {
        int found = -1;
        ProcessProbe::WaitUntil([&] {
            const std::vector<std::string> texts = Statuses(row);
            for (int i = after + 1; found < 0 && i < static_cast<int>(texts.size()); ++i)
                found = match(texts[i]) ? i : -1;
            return found >= 0;
        }, timeout);
        return found;
    }
    // Waits until both rows report relaying after the given status indexes; returns where.
    std::array<int, 2> BothRelaying(std::array<int, 2> after, const char* when)
    {
        for (int row = 0; row < 2; ++row) {
            after[row] = WaitStatus(row, after[row], IsRelaying, 120s);
            EXPECT_GE(after[row], 0) << "row " << row + 1 << " did not relay " << when;
        }
        return after;
    }

    TempDir m_root{"camrelay-system"};
    std::string m_ini, m_log;
    int m_statusPort = 0;
    ServerProcess m_run;
};

// The service also runs five channels that fail in five ways, every camera address with a password.
class HeadlessTest : public SystemTest {
protected:
    bool Headless() const override { return true; }
    std::string Channels(const std::string& camera) override
    {
        const std::string secret = std::regex_replace(camera, std::regex("rtsp://"), "rtsp://user:secret@");
        const std::string hevc = m_root.File("hevc.mp4"), bad = e2e::Url("bad");
        EXPECT_EQ(0, RunShell("ffmpeg -nostdin -v error \"${TEST_AV_INPUT[@]}\" -t 2 -c:v libx265 -pix_fmt yuv420p "
                              "-x265-params log-level=error -c:a aac \"$1\"", {hevc}, 300));
        using apptest::StoredChannel;
        return SystemTest::Channels(camera) + StoredChannel(2, "拒绝", "rtsp://user:secret@127.0.0.1:1/a", bad) +
               StoredChannel(3, "路径", secret + "/nosuch", bad + "3") + StoredChannel(4, "H265", hevc, bad + "4") +
               StoredChannel(5, "应用", secret, std::regex_replace(bad, std::regex("/live/"), "/nosuchapp/")) +
               apptest::Keys(6, "checkstate1=1\nVdBitRate=300\nVdRameRate=25\nVdProFile=main\n"
                                "strFilePath=/nonexistent/wm.png\nStrPucSeatPos=10:10") +
               StoredChannel(6, "水印", secret, bad + "6");
    }
};

}  // namespace

// Auto-run resumes both stored channels and the streams arrive as configured; an nginx outage is
// counted as a failure and recovered from; SIGTERM (the close box) ends CamRelay and its children
// and writes nothing.
TEST_F(SystemTest, RelaysRecoversAndClosesCleanly)
{
    const std::string settings = ReadFile(m_ini);
    std::array<int, 2> mark = BothRelaying({-1, -1}, "after start-up");
    ASSERT_FALSE(HasFailure());
    for (int row = 0; row < 2; ++row)
        for (int i = 0; i < mark[row]; ++i)
            EXPECT_FALSE(IsFailure(Statuses(row)[i])) << "row " << row + 1 << " failed before relaying";
    EXPECT_EQ(std::vector<std::string>({"h264 640x360 Main, aac 44100 Hz 1 ch", "h264 640x360 Main, aac 44100 Hz 2 ch"}),
              e2e::ProbeAll({Url(0), Url(1)}));

    ASSERT_EQ(2u, Relays().size()) << "one relay per channel";

    e2e::Local().nginx.Stop();
    for (int row = 0; row < 2; ++row) {  // the end is noticed at one 5 s tick and counted at the next
        mark[row] = WaitStatus(row, mark[row], IsFailure, 90s);
        ASSERT_GE(mark[row], 0) << "row " << row + 1 << " counted no failure in the outage";
    }
    e2e::StartServers();
    BothRelaying(mark, "after the outage");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ("h264 640x360 Main, aac 44100 Hz 2 ch", ProbeUntilVideo(Url(1))) << "after the outage";

    ASSERT_EQ(0, ::kill(m_run.Pid(), SIGTERM));
    ASSERT_TRUE(ProcessProbe::WaitUntil([&] { return !m_run.Running(); }, 30s)) << "CamRelay did not end on SIGTERM";
    EXPECT_EQ(0, m_run.ExitCode());
    EXPECT_TRUE(ProcessProbe::WaitUntil([] { return Relays().empty(); }, 30s)) << "an ffmpeg child outlived CamRelay";
    EXPECT_EQ(settings, ReadFile(m_ini)) << "closing wrote the settings";
    EXPECT_NE(std::string::npos, ReadFile(m_log).find(" CamRelay 已退出\n"));
}

// The service without a display: both stored channels relay with m_bAutoRun off; the endpoint
// (also asked by the name given with --status-host) reports them up with their names escaped,
// and each failing channel's cause within an attempt
// (/metrics passes promtool's check; no password shows anywhere); a second instance refuses, and
// so does the window without a display; a channel deleted in config.ini stops on SIGHUP and leaves
// the endpoint while the other keeps its child; SIGTERM ends everything and leaves config.ini as it was.
TEST_F(HeadlessTest, RelaysReloadsReportsAndStops)
{
    const std::string before = ReadFile(m_ini);
    BothRelaying({-1, -1}, "headless");
    ASSERT_FALSE(HasFailure()) << ReadFile(m_root.File("stderr.log"));
    EXPECT_EQ(before, ReadFile(m_ini)) << "starting the stored channels rewrote config.ini";
    EXPECT_EQ(std::vector<std::string>({"h264 640x360 Main, aac 44100 Hz 1 ch", "h264 640x360 Main, aac 44100 Hz 2 ch"}),
              e2e::ProbeAll({Url(0), Url(1)}));
    const std::vector<pid_t> relays = Relays();
    ASSERT_EQ(2u, relays.size());
    const std::string labels[2] = {"{id=\"0\",name=\"前门摄像头\"}", "{id=\"1\",name=\"大厅\\\"转码\\\"\"}"};
    // Readings arrive about twice a second; the endpoint shows them with the next one.
    std::string metrics;
    EXPECT_TRUE(ProcessProbe::WaitUntil([&] {
        metrics = Http(m_statusPort, "/metrics");
        return Sample(metrics, "camrelay_channel_up" + labels[0]) == 1 &&
               Sample(metrics, "camrelay_channel_up" + labels[1]) == 1 &&
               Sample(metrics, "camrelay_channel_bitrate_kbps" + labels[0]) > 0 &&
               Sample(metrics, "camrelay_channel_bitrate_kbps" + labels[1]) > 0;
    }, 90s)) << metrics;
    // The first bitrate of each child is a rate like the later ones, not the header and first
    // key frame over half a second of output.
    const double steady = Sample(metrics, "camrelay_channel_bitrate_kbps" + labels[0]);
    std::smatch first;
    const std::string logged = ReadFile(m_log);
    ASSERT_TRUE(std::regex_search(logged, first, std::regex(kNames[0] + " \\(id 0\\): 开始直播 ([0-9]+)kbps"))) << logged;
    EXPECT_TRUE(std::stod(first[1]) <= 2 * steady && std::stod(first[1]) >= steady / 2) << first[0] << " vs " << steady;

    // The re-encoding child given a fiftieth of the CPU time (stopped 980 ms of every second, as
    // a CPU quota does): live but degraded, with this machine's CPU named, and not restarted.
    const pid_t slow = ProcessProbe::ProcessesWithArg(Url(1)).at(0);
    {
        ChildThrottle throttle(slow, 980ms, 20ms);
        std::string status;
        EXPECT_TRUE(ProcessProbe::WaitUntil([&] {
            metrics = Http(m_statusPort, "/metrics");
            status = Http(m_statusPort, "/status");
            return Sample(metrics, "camrelay_channel_degraded" + labels[1].substr(0, labels[1].size() - 1) + ",cause=\"slow\"}") == 1;
        }, 120s)) << metrics;
        EXPECT_LT(Sample(metrics, "camrelay_channel_speed" + labels[1]), 0.9) << metrics;
        EXPECT_TRUE(std::regex_search(status, std::regex("\"id\":1,[^\n]*\"health\":\"本机 CPU 不足：转码速度只有 0\\.[0-9]+ 倍实时[^\n]*"
                                                         "\"degraded\":\"slow\""))) << status;
        EXPECT_EQ(std::vector<pid_t>{slow}, ProcessProbe::ProcessesWithArg(Url(1))) << "the slow channel was restarted";
    }
    std::string status;  // each failing channel's cause, within an attempt or two
    // An ffmpeg that muxes H.265 into FLV (7.1) publishes the 2 s clip to nginx, which takes it
    // silently: the attempt ends with the clip, as a camera ending its stream does.
    const std::string hevc = FlvCarriesHevc("/usr/bin/ffmpeg") ? "stream_ended" : "hevc_in_flv";
    EXPECT_TRUE(ProcessProbe::WaitUntil([&] {
        return std::regex_search(status = Http(m_statusPort, "/status"), std::regex("\"cause\":\"connection_refused\"[^]*\"cause\":\"rtsp_not_found\"[^]*"
                                                    "\"cause\":\"" + hevc + "\"[^]*\"cause\":\"publish_refused\"[^]*"
                                                    "\"cause\":\"watermark_unreadable\""));
    }, 180s)) << status;
    EXPECT_EQ(0u, Http(m_statusPort, "/metrics", "relay1").rfind("HTTP/1.1 200", 0)) << "--status-host was not taken";
    WriteFile(m_root.File("metrics.txt"), metrics.substr(metrics.find("\r\n\r\n") + 4));
    std::string promtool;
    EXPECT_EQ(0, RunShell("promtool check metrics < \"$1\"", {m_root.File("metrics.txt")}, 30, &promtool)) << promtool;
    for (const std::string& text : {ReadFile(m_log), status, metrics, ReadFile(m_root.File("stderr.log"))})
        EXPECT_EQ(std::string::npos, text.find("secret")) << text;
    EXPECT_NE(std::string::npos, ReadFile(m_log).find("摄像头拒绝连接"));

    const std::string dir = std::filesystem::path(m_ini).parent_path();
    std::string second;
    EXPECT_EQ(3, RunCommand({CAMRELAY_BIN_DIR "/CamRelay", "--headless", "--dir", dir}, 60, &second));
    EXPECT_NE(std::string::npos, second.find("该目录已有CamRelay在运行：" + dir)) << second;
    EXPECT_EQ(relays, Relays()) << "children changed after the second instance";
    // Without --headless and without a display the window is not tried: the program says what to do.
    EXPECT_EQ(1, RunCommand({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                             CAMRELAY_BIN_DIR "/CamRelay", "--dir", dir}, 60, &second));
    EXPECT_NE(std::string::npos, second.find("--headless")) << second;
    // With no config.ini the service says so, naming the folder, and a stop still ends it cleanly.
    const std::string empty = m_root.File("空目录");
    EXPECT_EQ(0, RunCommand({"timeout", "--preserve-status", "-s", "TERM", "10", CAMRELAY_BIN_DIR "/CamRelay",
                             "--headless", "--dir", empty}, 60, &second)) << second;
    EXPECT_NE(std::string::npos, ReadFile(empty + "/CamRelay.log").find("找不到 " + empty + "/config.ini：没有信号可运行"));

    const std::string ini = ReadFile(m_ini) + "1+ISDelete=true\n";
    std::ofstream(m_ini, std::ios::binary | std::ios::trunc) << ini;
    const pid_t kept = ProcessProbe::ProcessesWithArg(Url(0)).at(0);
    ASSERT_EQ(0, ::kill(m_run.Pid(), SIGHUP));
    EXPECT_TRUE(ProcessProbe::WaitUntil([&] { return ProcessProbe::ProcessesWithArg(Url(1)).empty(); }, 60s))
        << "the deleted channel's child is still there";
    std::this_thread::sleep_for(6s);  // a supervision tick: nothing else may change
    EXPECT_EQ(std::vector<pid_t>{kept}, Relays()) << "the other channel's child changed";
    EXPECT_EQ("配置中已删除: 已停止", Statuses(1).back());
    for (const char* line : {"失败后持续重试: 开（config.ini 未设置，默认）", "config.ini 中有 7 个信号，其中 7 个存为运行中",
                             "状态服务: http://127.0.0.1:"})
        EXPECT_NE(std::string::npos, ReadFile(m_log).find(line)) << line;
    // The deleted channel leaves the endpoint; the other's progress is seconds old, not more.
    metrics = Http(m_statusPort, "/metrics");
    EXPECT_EQ(6, Sample(metrics, "camrelay_channels")) << metrics;
    const double age = Sample(metrics, "camrelay_channel_seconds_since_progress" + labels[0]);
    EXPECT_TRUE(age >= 0 && age < 20) << metrics;  // seconds since start would be far more

    ASSERT_EQ(0, ::kill(m_run.Pid(), SIGTERM));
    ASSERT_TRUE(ProcessProbe::WaitUntil([&] { return !m_run.Running(); }, 30s)) << "no end on SIGTERM";
    EXPECT_EQ(0, m_run.ExitCode());
    EXPECT_TRUE(Relays().empty()) << "an ffmpeg child outlived the service";
    EXPECT_EQ(ini, ReadFile(m_ini)) << "the service wrote the settings";
}
