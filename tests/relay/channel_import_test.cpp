// The CSV import's plan and store, and the export's round trip, on real config.ini files.
#include "ffmpeg/ChannelImport.h"
#include "ffmpeg/ChannelRules.h"
#include "settings/ChannelStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace ChannelImport;

namespace {
const char kStored[] = "[SET DEFAULT VALUE]\nnextId=1\n0+Name=旧\n0+SignalName=rtsp://127.0.0.1/old\n"
                       "0+Adress=rtmp://127.0.0.1/live/old\n0+strAVState=运行中\n2+Name=占用\n";
}  // namespace

// Every row's fate, in English headers in another order with an unknown column: the wizard's
// sentences, cells that cannot be read, duplicates of a stored channel and of an earlier row, a
// masked password; a password with '@' is stored percent-encoded and never reported; the good
// rows get the ids from nextId that hold no key, with their state words.
TEST(ChannelImport, RowsJudgedStoredAndReported)
{
    const TempDir dir;
    WriteFile(dir.File("config.ini"), kStored);
    const ConfigStore store(dir.Path());
    const std::string csv =
        "Publish,NAME,Source,State,Size,Bitrate,Position,Colour\n"
        "rtmp://127.0.0.1/live/a,甲,rtsp://admin:p@ss@127.0.0.1/a,运行中,1280x720,800,右下,red\n"
        "rtmp://127.0.0.1/live/b,乙,ftp://127.0.0.1/b,,,,,\n"
        "rtmp://127.0.0.1/live/c,丙,rtsp://127.0.0.1/c,,1280,,,\n"
        "rtmp://127.0.0.1/live/d,丁,rtsp://127.0.0.1/d,,,8k,,\n"
        "rtmp://127.0.0.1/live/e,戊,rtsp://127.0.0.1/e,开着,,,,\n"
        "rtmp://127.0.0.1/live/f,己,rtsp://127.0.0.1/f,,,,中间,\n"
        "rtmp://127.0.0.1/live/old,庚,rtsp://127.0.0.1/old,,,,,\n"
        "rtmp://127.0.0.1/live/a,辛,rtsp://admin:p%40ss@127.0.0.1/a,,,,,\n"
        "rtmp://127.0.0.1/live/g,壬,rtsp://admin:***@127.0.0.1/g,,,,,\n"
        "rtmp://127.0.0.1/live/h,癸,rtsp://127.0.0.1/h,暂停中,,,,\n";
    Plan plan = PlanImport(csv, store);
    ASSERT_EQ(plan.error, "");
    EXPECT_EQ(plan.unknownColumns, std::vector<std::string>{"Colour"});
    ASSERT_TRUE(StoreImport(store, plan));
    const std::string report = Report(plan);
    for (const char* line : {"第 2 行（甲）：已导入；信号源地址的用户名或密码含有 @ # / ? : 等字符，已按百分号编码保存\n",
                             "第 3 行（乙）：未导入：请输入正确的信号源地址以rtmp:// 或 rtsp:// 或 http:// 开头的!!!\n",
                             "第 4 行（丙）：未导入：分辨率须写成 宽x高（如 1280x720）：1280\n",
                             "第 5 行（丁）：未导入：视频码率须为数字：8k\n",
                             "第 6 行（戊）：未导入：未知的状态：开着（运行中 或 暂停中）\n",
                             "第 7 行（己）：未导入：未知的水印位置：中间（左上、居中、右上、左下或右下）\n",
                             "第 8 行（庚）：未导入：与已有信号“旧”的信号源地址和发布地址都相同\n",
                             "第 9 行（辛）：未导入：与第 2 行的信号源地址和发布地址都相同\n",
                             "第 10 行（壬）：未导入：地址中的密码在导出时被隐去（***）",
                             "第 11 行（癸）：已导入\n"})
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    EXPECT_EQ(report.find("p@ss"), std::string::npos) << report;
    EXPECT_EQ(report.find("p%40ss"), std::string::npos) << report;
    const LoadedChannel first = LoadChannel(store, 1), last = LoadChannel(store, 3);
    EXPECT_EQ(first.record.sourceUrl, "rtsp://admin:p%40ss@127.0.0.1/a");
    EXPECT_EQ(first.record.width, 1280);
    EXPECT_EQ(first.record.videoBitrate, 800);
    EXPECT_EQ(first.record.watermarkPlacement, "main_w-overlay_w+:main_h-overlay_h+");
    EXPECT_EQ(first.state, kStateRunning);
    EXPECT_EQ(last.record.name, "癸") << "id 2 holds a key: skipped";
    EXPECT_EQ(last.state, kStatePaused);
    EXPECT_EQ(store.GetValue("nextId"), "4");
    EXPECT_EQ(LoadChannel(store, 2).record.name, "占用");
}

// Export, then import into an empty folder: the same channels; passwords only when asked for,
// and a row exported without one is refused rather than stored with "***".
TEST(ChannelImport, ExportImportRoundTrip)
{
    const TempDir from, to, masked;
    WriteFile(from.File("config.ini"), "[SET DEFAULT VALUE]\nnextId=2\nm_bRTSPuseTCP=1\n");
    const ConfigStore source(from.Path());
    ChannelRecord a = ChannelRules::NewChannelValues();
    a.name = "北门, \"东\"", a.sourceUrl = "rtsp://admin:s%40cret@127.0.0.1/a", a.publishUrl = "rtmp://127.0.0.1/live/a";
    a.width = 1920, a.height = 1080, a.profile = "main", a.watermarkPath = "/w m.png", a.watermarkCorner = "右上";
    a.watermarkOffsetX = "-5", a.watermarkOffsetY = "7";
    a.watermarkPlacement = *ChannelRules::WatermarkPlacement("右上", "-5", "7");
    ChannelRecord b = ChannelRules::NewChannelValues();
    b.name = "南门", b.sourceUrl = "http://127.0.0.1/b", b.publishUrl = "rtmp://127.0.0.1/live/b?pass=k3y5";
    b.audioToAac = 1, b.keyframeSeconds = 0;  // stored without an interval: stays without
    b.standIn = "2", b.standInPicture = "/srv/备用 1.png";  // a.standIn stays empty: the site's choice
    b.extraPublish = {"rtmp://127.0.0.1/live/b2?pass=s3cr", "rtmp://u:pw9@127.0.0.1:1936/live/b3"};
    a.silentAudio = 1;
    ASSERT_TRUE(StoreChannel(source, 0, a, {1, 1, 1, 1, 0}));
    a.silentAudio = 0;  // an option turned off is stored off
    ASSERT_TRUE(StoreChannel(source, 0, a, {1, 1, 1, 1, 0}));
    ASSERT_EQ(LoadChannel(source, 0).record.silentAudio, 0);
    ASSERT_TRUE(StoreChannel(source, 1, b, {0, 0, 0, 1, 1}));
    source.SetValues({ChannelStateWrite(0, kStateRunning), ChannelStateWrite(1, kStatePaused)});

    const std::string withPasswords = ExportCsv(source, true), without = ExportCsv(source, false);
    EXPECT_EQ(without.find("s%40cret"), std::string::npos) << without;
    for (const char* secret : {"k3y5", "s3cr", "pw9"})
        EXPECT_EQ(without.find(secret), std::string::npos) << without;
    Plan plan = PlanImport(withPasswords, ConfigStore(to.Path()));
    ASSERT_TRUE(StoreImport(ConfigStore(to.Path()), plan));
    ASSERT_EQ(plan.Storable(), 2) << Report(plan);
    for (int id : {0, 1}) {
        const LoadedChannel was = LoadChannel(source, id), now = LoadChannel(ConfigStore(to.Path()), id);
        EXPECT_EQ(LoadChannelText(source, id).record, LoadChannelText(ConfigStore(to.Path()), id).record) << id;
        EXPECT_EQ(was.checks, now.checks) << id;
        EXPECT_EQ(was.state, now.state) << id;
    }
    Plan refused = PlanImport(without, ConfigStore(masked.Path()));
    EXPECT_EQ(refused.Storable(), 0) << Report(refused);
}
