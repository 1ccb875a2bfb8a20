#include "ffmpeg/ChannelRules.h"

#include <gtest/gtest.h>

// A password with characters that end or split the address gets the form ffmpeg reads as typed
// (it percent-decodes the user-info); the sentence never holds the password; an '@' in a query
// is no user-info.
TEST(ChannelRules, PasswordAdvice)
{
    const struct { const char* url; const char* encoded; } rows[] = {
        {"rtsp://admin:p@ss#1@10.0.0.5:554/ch1", "rtsp://admin:p%40ss%231@10.0.0.5:554/ch1"},
        {"rtsp://admin:a/b?c@cam/s?x=1", "rtsp://admin:a%2Fb%3Fc@cam/s?x=1"},
        {"rtsp://ad:min:pw@cam/s", "rtsp://ad:min%3Apw@cam/s"},
        {"rtsp://admin:plain@cam/s", nullptr},
        {"rtsp://admin:p%40ss@cam/s", nullptr},
        {"http://cam/snap?user=a@b", nullptr},
        {"rtsp://cam/s", nullptr},
    };
    for (const auto& row : rows) {
        const auto advice = ChannelRules::AdvisePassword(row.url);
        ASSERT_EQ(advice.has_value(), row.encoded != nullptr) << row.url;
        if (!advice)
            continue;
        EXPECT_EQ(advice->encodedUrl, row.encoded);
        EXPECT_EQ(advice->sentence.find("ss"), std::string::npos);
    }
}

// What a record that did not come through the pages' fields can lack: the numbers a re-encode's
// line needs ("Invalid framerate value: 0" otherwise), and a length config.ini keeps.
TEST(ChannelRules, RecordProblems)
{
    ChannelRecord r = ChannelRules::NewChannelValues();
    r.name = "门";
    r.sourceUrl = "rtsp://cam/s";
    r.publishUrl = "rtmp://h/live/a";
    EXPECT_EQ("", ChannelRules::ChannelProblem(r, ChannelRules::NewChannelChecks()));
    r.frameRate = 0;
    r.audioBitrate = 0;
    EXPECT_EQ("", ChannelRules::ChannelProblem(r, {1, 0, 0, 0, 0}));  // copied: not needed
    EXPECT_EQ("转码需要大于0的帧率、音频码率!", ChannelRules::ChannelProblem(r, {1, 1, 0, 1, 1}));
    r.frameRate = 25;
    r.name = std::string(260, 'a');
    EXPECT_EQ(0u, ChannelRules::ChannelProblem(r, {1, 0, 0, 0, 0}).find("内容过长"));
    r.name = "门";
    r.publishUrl = "rtmp://h/live";
    EXPECT_EQ(0u, ChannelRules::ChannelProblem(r, {1, 0, 0, 0, 0}).find("发布地址缺少流名称"));
    r.publishUrl = "rtmp://h/live/a";
    // The stand-in's picture goes to ffmpeg's image reader, which reads "%d" as a numbered series.
    r.standInPicture = "/srv/备用%d.png";
    EXPECT_EQ("备用画面图片路径不能包含 % 或控制字符!", ChannelRules::ChannelProblem(r, {1, 0, 0, 0, 0}));
    r.standInPicture.clear();
    // Extra publish addresses: each a publish address of its own, none repeating another output.
    const std::pair<std::vector<std::string>, std::string> extras[] = {
        {{"rtmp://b/live/a", "rtmp://h/live/a?k=1"}, ""},
        {{"rtmp://b/live/a", "rtsp://b/live/k3y"}, "第2个其他推流地址须以rtmp:// 开头!"},
        {{"rtmp://b/live/a b"}, "第1个其他推流地址不能包含空格、引号或控制字符!"},
        {{"rtmp://b/live"}, "第1个其他推流地址："},
        {{"rtmp://h/live/a"}, "第1个其他推流地址与发布地址相同!"},
        {{"rtmp://b/live/a", "rtmp://c/live/a", "rtmp://b/live/a"}, "第3个其他推流地址与第1个相同!"},
        {{"rtmp://b/live/1", "rtmp://b/live/2", "rtmp://b/live/3", "rtmp://b/live/4", "rtmp://b/live/5"}, "其他推流地址最多4个!"},
    };
    for (const auto& [list, problem] : extras) {
        r.extraPublish = list;
        EXPECT_EQ(0u, ChannelRules::ChannelProblem(r, {1, 0, 0, 0, 0}).find(problem)) << list.back();
        EXPECT_EQ(problem.empty(), ChannelRules::ChannelProblem(r, {1, 0, 0, 0, 0}).empty()) << list.back();
    }
}
