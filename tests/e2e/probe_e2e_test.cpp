// The source check end to end: the built program's --probe and --probe-all without a display
// against the test streams, and the window's 预览 of a running channel.
#include "E2eFixture.h"
#include "app/PreviewDialog.h"
#include "ffmpeg/TranscoderCompat.h"
#include "wizard/WizardTestKit.h"

#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>

#include <chrono>
#include <regex>

using namespace apptest;

// --probe of each test stream prints its advice and exits by whether the source is usable, with
// no display and no data folder touched (the program's folder and HOME stay empty); usage errors
// exit 2; a nameless publish address fails a usable source. --probe-all of six channels, five
// of which never answer (each tried twice), checks four at a time (the H.265 camera's check
// among them: on a busy machine it may outlast a silent one's time limit) and ends well before
// six checks one after the other would, one line per channel, with its publish address and
// watermark when they fail; a time-out on a busy machine is put down to the machine.
TEST(ProbeCommandLine, AdviceExitCodesFrameAndAllChannels)
{
    e2e::StartServers();
    ASSERT_FALSE(HasFailure());
    const TempDir root("camrelay-probe");
    for (const char* folder : {"prog", "home", "data"})
        std::filesystem::create_directory(root.File(folder));
    const std::string program = root.File("prog/CamRelay"), frame = root.File("frame.jpg");
    std::filesystem::copy_file(CAMRELAY_BIN_DIR "/CamRelay", program);
    std::filesystem::create_symlink("/usr/bin/ffmpeg", root.File("prog/ffmpeg"));
    const std::string cam = e2e::Local().cameraUrl, base = cam.substr(0, cam.size() - 4), closed = std::to_string(FreeTcpPort());
    const auto run = [&](std::vector<std::string> args, std::string* out) {
        args.insert(args.begin(), {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                   "-u", "XDG_CONFIG_HOME", "HOME=" + root.File("home"), program});
        return RunCommand(args, 60, out);
    };
    // ffmpeg 6.1 and later copy H.265 into FLV: the advice leaves it to the server.
    const bool hevcInFlv = FlvCarriesHevc("/usr/bin/ffmpeg");
    const struct { std::vector<std::string> args; int code; const char* says; } rows[] = {
        {{"--probe", e2e::Url("src")}, 0, "一切正常，将发布：视频 H.264 640x360（直通），音频 AAC 44100Hz 1声道（直通）"},
        {{"--probe", cam, "--tcp"}, 0, "该摄像头音频为G.711 A-law（pcm_alaw），可以直通，但很多直播平台和播放器不支持"},
        {{"--probe", base + "h265"}, 0, hevcInFlv ? kHevcEnhancedSentence : kHevcCopySentence},
        {{"--probe", base + "mjpeg", "--frame", frame}, 0, "重新编码时，摄像头的4:2:2画面（yuvj422p）需要Profile high422"},
        {{"--probe", "rtsp://user:secret@127.0.0.1:" + closed + "/x"}, 1, "原因：摄像头拒绝连接"},
        {{"--probe", "RTSP://a/1"}, 2, "--probe 的地址须以"},
        {{"--frame", frame}, 2, "--tcp 和 --frame 只能与 --probe 一起使用"},
    };
    for (const auto& row : rows) {
        std::string out;
        EXPECT_EQ(run(row.args, &out), row.code) << out;
        EXPECT_NE(out.find(row.says), std::string::npos) << out;
        EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    }
    // A usable source does not make a nameless publish address publishable.
    std::string report;
    EXPECT_EQ(run({"--probe", e2e::Url("src"), "--publish", e2e::Url("")}, &report), 1);
    EXPECT_NE(report.find("结果：可以连接，但按当前设置不能直播\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\n发布地址 " + e2e::Url("") + "：发布地址缺少流名称：应为 rtmp://服务器/应用名/流名称\n"), std::string::npos) << report;
    EXPECT_EQ(QImage(QString::fromStdString(frame)).size(), QSize(640, 360)) << "the saved frame";
    for (const char* folder : {"prog", "home"})
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.File(folder)), {}), folder[0] == 'p' ? 2 : 0)
            << folder << " was written";

    // A server that accepts connections and never answers: a check of it runs into the time limit.
    ShellServer muteServer;
    const std::string mutePort = std::to_string(FreeTcpPort()), mute = "rtsp://127.0.0.1:" + mutePort + "/";
    ASSERT_TRUE(muteServer.Start("spawn_server mute.log /usr/bin/python3 -c 'import socket,time;s=socket.create_server("
                                 "(\"127.0.0.1\"," + mutePort + "));time.sleep(120)'")) << muteServer.Log();
    std::string ini = "[SET DEFAULT VALUE]\nnextId=6\n" + StoredChannel(0, "H265", base + "h265", e2e::Url("o0")) +
                      Keys(0, "checkstate4=0");
    for (int id = 1; id < 6; ++id)
        ini += StoredChannel(id, "哑" + std::to_string(id), mute + std::to_string(id), e2e::Url(id == 1 ? "" : "o" + std::to_string(id)));
    // Channel 2 re-encodes with a watermark that is not there.
    ini.replace(ini.find("2+checkstate1=0"), 15, "2+checkstate1=1").replace(ini.find("2+strFilePath="), 14, "2+strFilePath=/nonexistent/wm.png");
    WriteFile(root.File("data/config.ini"), ini);
    ServerProcess all;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(all.Start({program, "--probe-all", "--dir", root.File("data")}, root.File("all.log")));
    std::size_t most = 0;
    ProcessProbe::WaitUntil([&] {
        most = std::max(most, ProcessProbe::ProcessesWithArg(mute).size() + ProcessProbe::ProcessesWithArg(base + "h265").size());
        return !all.Running();
    }, std::chrono::seconds(120));
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string out = ReadFile(root.File("all.log"));
    EXPECT_EQ(all.ExitCode(), 1) << out;
    EXPECT_LT(seconds, 80) << "as long as five time limits and their retries one after the other";
    EXPECT_EQ(most, 4u) << "checks at once";
    EXPECT_TRUE(std::regex_search(out, std::regex(std::string(hevcInFlv ? "^信号 H265 \\(id 0\\)：可以直播｜视频 H.265.*增强型 RTMP.*\n"
                                                                        : "^信号 H265 \\(id 0\\)：不能按当前设置直播｜视频 H.265.*FLV 不能直接转发.*\n") +
                                                  "信号 哑1 \\(id 1\\)：(无法使用：摄像头 10 秒没有应答|本机繁忙，结果可能不准：).*｜发布地址 .*缺少流名称.*\n"
                                                  "信号 哑2 \\(id 2\\)：.*｜水印图片不存在或无法读取：/nonexistent/wm.png\n"
                                                  "(信号 哑\\d \\(id \\d\\)：(无法使用：摄像头 10 秒没有应答|本机繁忙，结果可能不准：).*\n){3}$"))) << out;
    EXPECT_EQ(ReadFile(root.File("data/config.ini")), ini) << "--probe-all wrote the settings";
}

using PreviewTest = e2e::E2eTest;

// 预览 of a running channel shows the camera's frame and report, and leaves its child alone.
TEST_F(PreviewTest, RunningChannelKeepsItsChild)
{
    MainWindow& dlg = Open("nextId=1\n" + StoredChannel(0, "大门", e2e::Local().cameraUrl, e2e::Url("gate"), "暂停中"));
    dlg.OnChannelCommand(ID_CHANNEL_RUN, 0);
    ASSERT_TRUE(WaitBitrate(0));
    const pid_t child = Pid(0);
    std::string report;
    wizardtest::WhenModalPage<PreviewDialog>([&](PreviewDialog& box) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !box.findChild<QLabel*>("previewFrame")->pixmap().isNull(); }, 30000));
        report = box.findChild<QPlainTextEdit*>("previewReport")->toPlainText().toStdString();
        box.reject();
    });
    dlg.OnChannelCommand(ID_CHANNEL_PREVIEW, 0);
    EXPECT_NE(report.find("视频：H.264 Main 640x360"), std::string::npos) << report;
    EXPECT_EQ(Pid(0), child);
    EXPECT_TRUE(ProcessProbe::IsAlive(child));
    EXPECT_TRUE(WaitBitrate(0)) << "the channel stopped relaying";
}
