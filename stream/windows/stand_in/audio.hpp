// Stands in for the audio device calls that loopback capture and playback make (the device
// enumerator, the default output device, its audio client and the capture and render
// services). The calls keep their shape and their result codes; what answers them is a
// sound server.
//
// This system's sound server is PulseAudio (or PipeWire speaking its protocol). The
// default output device is the server's default sink; loopback capture records that sink's
// monitor source; playback writes to the sink. The device's mix format is 32-bit float at
// the sink's rate and channel count: the server mixes and converts whatever its clients
// write, as a shared-mode audio engine does. A lost server or a removed sink makes the next
// call fail with AUDCLNT_E_DEVICE_INVALIDATED.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "stream/windows/guid.hpp"
#include "stream/windows/stand_in/hresult.hpp"

namespace ombrafell_stream::windows::stand_in {

inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = hresult(0x88890001);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = hresult(0x88890002);
inline constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = hresult(0x88890003);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = hresult(0x88890004);
inline constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = hresult(0x88890006);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = hresult(0x88890007);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = hresult(0x88890008);
inline constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = hresult(0x88890010);
inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = hresult(0x08890001);

// The platform's text for a result code ("0x88890004" style for codes it does not know).
std::string hresult_message(HRESULT result);

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
inline constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// {00000003-0000-0010-8000-00AA00389B71}
inline constexpr Guid KSDATAFORMAT_SUBTYPE_IEEE_FLOAT{0x00000003, 0x0000, 0x0010,
                                                      {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {00000001-0000-0010-8000-00AA00389B71}
inline constexpr Guid KSDATAFORMAT_SUBTYPE_PCM{0x00000001, 0x0000, 0x0010,
                                               {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// WAVEFORMATEX, with the SubFormat of WAVEFORMATEXTENSIBLE (read when the tag says so).
struct WaveFormat {
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_sec = 0;
    std::uint32_t avg_bytes_per_sec = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t cb_size = 0;
    Guid sub_format;
};

inline constexpr std::uint32_t AUDCLNT_SHAREMODE_SHARED = 0;
inline constexpr std::uint32_t AUDCLNT_SHAREMODE_EXCLUSIVE = 1;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;
inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_SILENT = 0x2;

// 100-nanosecond units, as buffer durations are given.
using ReferenceTime = std::int64_t;

// IAudioCaptureClient. Releasing the object is the end of the unique_ptr that holds it.
class AudioCaptureClient {
public:
    virtual ~AudioCaptureClient() = default;
    virtual HRESULT get_next_packet_size(std::uint32_t& frames) = 0;
    // `data` stays valid until release_buffer; it may be null.
    virtual HRESULT get_buffer(const std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags) = 0;
    virtual HRESULT release_buffer(std::uint32_t frames) = 0;
};

// IAudioRenderClient.
class AudioRenderClient {
public:
    virtual ~AudioRenderClient() = default;
    // `data` stays valid until release_buffer; it may be null.
    virtual HRESULT get_buffer(std::uint32_t frames, std::uint8_t*& data) = 0;
    virtual HRESULT release_buffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

// IAudioClient.
class AudioClient {
public:
    virtual ~AudioClient() = default;
    // The format comes in memory of its own; its end is CoTaskMemFree.
    virtual HRESULT get_mix_format(std::unique_ptr<WaveFormat>& format) = 0;
    virtual HRESULT initialize(std::uint32_t share_mode, std::uint32_t stream_flags, ReferenceTime buffer_duration,
                               ReferenceTime periodicity, const WaveFormat& format) = 0;
    virtual HRESULT get_buffer_size(std::uint32_t& frames) = 0;
    virtual HRESULT get_current_padding(std::uint32_t& frames) = 0;
    virtual HRESULT start() = 0;
    virtual HRESULT stop() = 0;
    // GetService for IAudioCaptureClient and IAudioRenderClient.
    virtual HRESULT get_capture_client(std::unique_ptr<AudioCaptureClient>& client) = 0;
    virtual HRESULT get_render_client(std::unique_ptr<AudioRenderClient>& client) = 0;
};

// IMMDevice.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    virtual HRESULT activate(std::unique_ptr<AudioClient>& client) = 0;
};

// IMMDeviceEnumerator.
class DeviceEnumerator {
public:
    virtual ~DeviceEnumerator() = default;
    // GetDefaultAudioEndpoint(eRender, eConsole).
    virtual HRESULT get_default_audio_endpoint(std::unique_ptr<AudioDevice>& device) = 0;
};

// What CoCreateInstance(CLSID_MMDeviceEnumerator) reaches.
class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    virtual HRESULT create_enumerator(std::unique_ptr<DeviceEnumerator>& enumerator) = 0;
};

// The sound server at `server` (a libpulse server string such as "unix:/run/user/0/pulse/native"),
// or the one the environment names when none is given. Nothing is connected until an
// enumerator is created; a server is never started on demand.
std::shared_ptr<AudioSystem> pulse_audio(std::optional<std::string> server = std::nullopt);

// This system's audio: the sound server the environment names.
std::shared_ptr<AudioSystem> system_audio();

}  // namespace ombrafell_stream::windows::stand_in
