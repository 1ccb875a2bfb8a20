#pragma once
#include "settings/ChannelRecord.h"

#include <string>

// A warehouse camera as sites store hundreds of them: the benches' channel id.
inline ChannelRecord SampleChannel(int id)
{
    const std::string n = std::to_string(id);
    ChannelRecord r;
    r.name = "仓库摄像头" + n;
    r.sourceUrl = "rtsp://admin:admin123@192.168.1." + std::to_string(id % 250 + 2) + ":554/Streaming/Channels/101";
    r.publishUrl = "rtmp://127.0.0.1:1935/live/cam" + n;
    r.streamName = "cam" + n;
    r.videoBitrate = 300, r.frameRate = 25, r.width = 640, r.height = 360, r.profile = "high";
    r.audioChannels = 2, r.sampleRate = 44100, r.audioBitrate = 32;
    r.watermarkPlacement = "10:10", r.watermarkCorner = "左上", r.watermarkOffsetX = "10", r.watermarkOffsetY = "10";
    return r;
}
