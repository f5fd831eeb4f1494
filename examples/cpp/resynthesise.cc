// Copy synthesis with the installed library: a WAV file's features, made
// with the model's front end, turned back into audio by the model at the
// temperature and through the pitch post-filter its file recommends (what
// `tavrel-cpp resynth --voiced-temperature none` does; the voiced frames'
// own temperature is left to tavrel-cpp).
//   resynthesise MODEL.npz IN.wav OUT.wav [SEED]
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <tavrel/tavrel.h>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s MODEL.npz IN.wav OUT.wav [SEED]\n", argv[0]);
    return 2;
  }
  try {
    tavrel::Model model = tavrel::Model::load(argv[1]);
    if (argc == 5) model.seed(std::atoll(argv[4]));
    const tavrel::Metadata& meta = model.metadata();
    if (!meta.front_end) {
      std::fprintf(stderr, "%s: has no front end\n", argv[1]);
      return 1;
    }
    const tavrel::Settings settings = meta.settings.value_or(tavrel::Settings{});
    const tavrel::Matrix rows = model.features(tavrel::audio_for(meta.sample_rate, argv[2]));
    const std::vector<std::uint8_t> classes =
        model.generate(rows, static_cast<float>(settings.temperature));
    tavrel::PostFilter post_filter(meta.front_end->pre_emphasis, settings.pitch_postfilter,
                                   meta.sample_rate);
    std::vector<float> audio = post_filter(tavrel::mulaw_decode(classes.data(), classes.size()));
    const std::vector<float> held_back = post_filter.flush();
    audio.insert(audio.end(), held_back.begin(), held_back.end());
    tavrel::WavWriter out(argv[3], meta.sample_rate, static_cast<std::int64_t>(audio.size()));
    out.write(audio);
    out.commit();
    std::printf("%s: %zu samples from %lld feature rows\n", argv[3], audio.size(),
                static_cast<long long>(rows.rows));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: error: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
