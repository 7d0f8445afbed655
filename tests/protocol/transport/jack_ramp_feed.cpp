// A JACK client for the recording tests: plays a ramp on its port "left" and the
// exact negation on "right". Sample k of the ramp is ((k mod 65536) - 32768) / 32768,
// exact in single precision, so a reader can tell every sample that went missing.
// Prints "ready" once active and runs until its standard input closes.
#include <jack/jack.h>

#include <cstdint>
#include <cstdio>

namespace {

jack_port_t* left = nullptr;
jack_port_t* right = nullptr;
std::uint32_t counter = 0;

int process(jack_nframes_t frames, void*) {
    auto* l = static_cast<float*>(jack_port_get_buffer(left, frames));
    auto* r = static_cast<float*>(jack_port_get_buffer(right, frames));
    for (jack_nframes_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(static_cast<int>(counter++ & 0xFFFFu) - 32768) / 32768.0f;
        l[i] = v;
        r[i] = -v;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "qnl-feed";
    jack_status_t status;
    jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "jack_client_open failed (status 0x%x)\n", static_cast<unsigned>(status));
        return 1;
    }
    left = jack_port_register(client, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    right = jack_port_register(client, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (left == nullptr || right == nullptr || jack_set_process_callback(client, process, nullptr) != 0 ||
        jack_activate(client) != 0) {
        std::fprintf(stderr, "cannot set up the feed client\n");
        jack_client_close(client);
        return 1;
    }
    std::printf("ready %s\n", jack_get_client_name(client));
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
