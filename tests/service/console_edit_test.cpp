// The web console's channel form over HTTP on a real config.ini: the wizard's sentences, one
// replace of the file per change, passwords never shown and kept through an edit.
#include "engine/RelaySession.h"
#include "settings/ConfigStore.h"
#include "support/TempDir.h"
#include "web/StatusServer.h"

#include <arpa/inet.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const std::string kToken = "s3cret-token-0123456789";

// Carries each request out at once on the server's thread, the only one that touches the engine.
struct Owner : ConsoleHost, RelayView, MonitorSink {
    explicit Owner(const std::string& dir)
        : engine(dir, *this, *this)
        , session(engine)
    {
        session.LoadChannels(false);
    }
    void Submit(ConsoleRequest r, std::function<void(ConsoleReply)> reply) override
    {
        reply(CarryOut(r, { engine, nullptr, &session, &nextId }));
    }
    bool CanReload() const override { return false; }
    void OnRowEvent(int, const RowEvent&) override { }
    void ShowMessage(const std::string&) override { }
    void PostProgress(int, const ProgressSample&) override { }
    RelayEngine engine;
    RelaySession session;
    int nextId = 0;
};

std::string Ask(
    int port, const std::string& method, const std::string& path, const std::string& form = {}, bool token = true)
{
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
        + (token ? "\r\nAuthorization: Bearer " + kToken : "")
        + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size())
        + "\r\n\r\n" + form;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval timeout { 10, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in to { AF_INET, htons(static_cast<uint16_t>(port)), { htonl(INADDR_LOOPBACK) }, {} };
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        all.append(buffer, size_t(n));
    ::close(fd);
    const std::size_t body = all.find("\r\n\r\n");
    return all.substr(9, 4) + (body == std::string::npos ? all : all.substr(body + 4));
}

} // namespace

TEST(ConsoleEdits, AddEditAndDeleteFromTheFormAsTheWizardStoresThem)
{
    TempDir dir;
    const std::string ini = dir.File("config.ini");
    WriteFile(ini,
        "[SET DEFAULT VALUE]\nnextId=1\n0+Name=门口\n0+strAVState=暂停中\n0+SignalName=rtsp://127.0.0.1:1/a\n"
        "0+Adress=rtmp://127.0.0.1:1/live/a\n");
    Owner owner(dir.Path());
    StatusServer server;
    server.UseConsole({ &owner, kToken, dir.Path(), "headless", nullptr });
    ASSERT_TRUE(server.Start("127.0.0.1", 0)) << server.ErrorText();
    const int port = server.Port();
    // Each atomic replace renames a finished file onto config.ini.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(watch, dir.Path().c_str(), IN_MOVED_TO);
    const auto replaces = [watch] {
        char events[4096];
        int count = 0;
        for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
            for (char* e = events; e < events + n;
                 e += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(e)->len)
                count += std::string(reinterpret_cast<inotify_event*>(e)->name) == "config.ini";
        return count;
    };
    const std::string add
        = "name=cam1&publish=rtmp://127.0.0.1:1/live/b&run=0&source=rtsp://admin:Secr3t:x@127.0.0.1:1/c";

    EXPECT_EQ("401 {\"error\":\"控制令牌不对或没有给出\"}\n", Ask(port, "POST", "/api/channels", add, false));
    EXPECT_EQ("401 ", Ask(port, "GET", "/api/channels/0/settings", {}, false).substr(0, 4));
    EXPECT_EQ("400 {\"error\":\"请输入正确的信号源地址以rtmp:// 或 rtsp:// 或 http:// 开头的!!!\"}\n",
        Ask(port, "POST", "/api/channels", "name=x&source=udp://h/1&publish=rtmp://h/live/1"));
    EXPECT_EQ("400 ",
        Ask(port, "POST", "/api/channels",
            "name=x&source=rtsp://h/1&publish=rtmp://h/live/1&width=0&"
            "video_reencode=1")
            .substr(0, 4));
    // The password advice is asked first, then followed as answered.
    const std::string asked = Ask(port, "POST", "/api/channels", add);
    EXPECT_EQ(0u, asked.rfind("409 {\"question\":\"用户名或密码中含有", 0)) << asked;
    EXPECT_EQ(0, replaces());
    EXPECT_EQ("200 {\"ok\":true,\"message\":\"已添加信号 cam1\",\"id\":1}\n",
        Ask(port, "POST", "/api/channels", add + "&password_advice=encode"));
    EXPECT_EQ(1, replaces());
    const ConfigStore store(dir.Path());
    EXPECT_EQ("rtsp://admin:Secr3t%3Ax@127.0.0.1:1/c|暂停中|否|2",
        store.GetValue("1+SignalName") + "|" + store.GetValue("1+strAVState") + "|" + store.GetValue("1+VdTransCode")
            + "|" + store.GetValue("nextId"));

    const std::string settings = Ask(port, "GET", "/api/channels/1/settings");
    EXPECT_NE(std::string::npos, settings.find("\"source\":\"rtsp://admin:***@127.0.0.1:1/c\"")) << settings;
    EXPECT_EQ(std::string::npos, settings.find("Secr3t")) << settings;

    // Sent back masked, the password stays; with another host it must be typed again.
    EXPECT_EQ("400 {\"error\":\"地址中的密码显示为 ***：修改这个地址时请重新输入密码\"}\n",
        Ask(port, "POST", "/api/channels/1/edit", "name=cam2&source=rtsp://admin:***@127.0.0.2:1/c"));
    EXPECT_EQ("200 ",
        Ask(port, "POST", "/api/channels/1/edit",
            "name=cam2&source=rtsp://admin:***@127.0.0.1:1/c&"
            "video_reencode=1&width=640&height=360&standin=2&standin_picture=/srv/备用.png")
            .substr(0, 4));
    EXPECT_EQ(1, replaces());
    EXPECT_EQ("cam2|rtsp://admin:Secr3t%3Ax@127.0.0.1:1/c|640|cam2|2|/srv/备用.png",
        store.GetValue("1+Name") + "|" + store.GetValue("1+SignalName") + "|" + store.GetValue("1+VdWidth") + "|"
            + owner.engine.View(1).name + "|" + store.GetValue("1+StandIn") + "|" + store.GetValue("1+StandInPng"));
    EXPECT_NE(std::string::npos, Ask(port, "GET", "/api/channels/1/settings").find("\"standin\":\"2\""));
    EXPECT_EQ("400 {\"error\":\"备用画面的设置只能是空、0、1 或 2!\"}\n",
        Ask(port, "POST", "/api/channels/1/edit", "standin=9"));

    // The extra addresses, one a line: refused by the rules' sentence, shown masked, kept when
    // sent back masked (in any order) or not sent at all, removed when sent empty.
    const std::string edit = "/api/channels/1/edit", x = "rtmp://u:Pw0rd9@127.0.0.1:1/live/x";
    const auto extras = [&store] { return store.GetValue("1+Adress2") + "|" + store.GetValue("1+Adress3"); };
    EXPECT_EQ("400 {\"error\":\"第2个其他推流地址与第1个相同!\"}\n",
        Ask(port, "POST", edit, "extra_publish=rtmp://h/live/y%0Artmp://h/live/y"));
    EXPECT_EQ("200 ", Ask(port, "POST", edit, "extra_publish=" + x + "%0D%0A%0D%0Artmp://h/live/y").substr(0, 4));
    const std::string shown = Ask(port, "GET", "/api/channels/1/settings");
    EXPECT_NE(std::string::npos,
        shown.find("\"extra_publish\":[\"rtmp://u:***@127.0.0.1:1/live/x\",\"rtmp://h/live/y\"]")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("Pw0rd9")) << shown;
    EXPECT_EQ("400 {\"error\":\"地址中的密码显示为 ***：修改这个地址时请重新输入密码\"}\n",
        Ask(port, "POST", edit, "extra_publish=rtmp://u:***@127.0.0.2:1/live/x"));
    EXPECT_EQ("200 ", Ask(port, "POST", edit, "name=cam3").substr(0, 4));
    EXPECT_EQ(x + "|rtmp://h/live/y", extras());
    EXPECT_EQ("200 ",
        Ask(port, "POST", edit, "extra_publish=rtmp://h/live/y%0Artmp://u:***@127.0.0.1:1/live/x").substr(0, 4));
    EXPECT_EQ("rtmp://h/live/y|" + x, extras());
    EXPECT_EQ("200 ", Ask(port, "POST", edit, "extra_publish=&name=cam3").substr(0, 4));
    EXPECT_EQ("|", extras());
    replaces();  // the delete below counts its own

    EXPECT_EQ("200 ", Ask(port, "POST", "/api/channels/1/delete").substr(0, 4));
    EXPECT_EQ(1, replaces());
    EXPECT_EQ("true", store.GetValue("1+ISDelete"));
    EXPECT_EQ("404 ", Ask(port, "POST", "/api/channels/1/edit", "name=x").substr(0, 4));
    server.Stop();
    ::close(watch);
}
