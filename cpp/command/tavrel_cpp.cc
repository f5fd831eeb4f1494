// tavrel-cpp: the Python command's resynth and vocode on the C++ library
// alone, with the same options, defaults (from the model file), summary
// line and messages. A failure a user can cause ends with one line,
// "tavrel-cpp: error: ...", and status 1; an interrupt exits with status
// 130, SIGTERM with 143 and SIGHUP with 129, each after removing what the
// command had begun to write.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tavrel/tavrel.h"

namespace {

// The parser gets this name too, so usage errors and errors raised later name the same program.
constexpr const char* kProg = "tavrel-cpp";
// Largest value --seed takes, itself included; a larger one is refused while parsing, before any
// file is opened.
constexpr std::int64_t kMaxFileSeed = 2147483645;
// Bounds only what --threads may ask for. The model can settle on fewer, which open_model finds
// out by reading the count back.
constexpr int kMaxThreads = 64;
// Threads per generation step unless told otherwise, as the Python command's
// (no more than the cores this process may use).
constexpr int kDefaultThreads = 3;
// Frames generated per call: a lively progress line, calls that cost
// nothing next to the samples they make.
constexpr std::int64_t kChunkFrames = 10;

// A refusal made by the command itself rather than by the library. The text carries no program
// name, because main puts it in front when it prints the message.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The signal that asks the command to stop, 0 while none has come; checked
// between chunks of generation.
volatile sig_atomic_t stop_signal = 0;

// Runs as a signal handler, where little is allowed, so it only stores the number; stop_if_asked
// acts on it later from ordinary code. If two signals come before that check, the later one
// decides the exit status.
void request_stop(int signum) { stop_signal = signum; }

// Unwinds the command (removing its temporary output) when a signal came.
struct Stopped {
  // Becomes the exit status in main. The type has no standard exception as a base, so the handlers
  // for errors pass it by.
  int signum;
};

// Throwing here, and not in the handler, lets the destructors on the way up to main run.
// synthesise calls it once per chunk, so a stop waits for at most one chunk of generation to
// finish.
void stop_if_asked() {
  if (stop_signal != 0) throw Stopped{stop_signal};
}

// SIGINT, SIGTERM and SIGHUP stop the command, unless they were ignored
// (nohup).
void catch_stop_signals() {
  for (int signum : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    // With a null new action, sigaction only reads the current one. An ignored signal is inherited
    // across exec, so replacing anything but the default would undo what nohup set up.
    if (sigaction(signum, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      // Zeroing leaves sa_flags without SA_RESTART, so a blocking system call may return early
      // with EINTR instead of resuming.
      struct sigaction action = {};
      action.sa_handler = request_stop;
      sigemptyset(&action.sa_mask);
      sigaction(signum, &action, nullptr);
    }
  }
}

// The synthesis settings are left unset unless given: the model's
// recommended ones (or the defaults) apply then.
struct Options {
  // All subcommands fill the same struct, which works because exactly one of them is parsed. input
  // is a feature file for vocode and an audio file for resynth and features.
  std::string model, input, output;
  // Kept as text that a check_ function has already accepted during parsing; settings_of converts
  // it again when it builds the settings.
  std::optional<std::string> temperature, pitch_postfilter;
  // These have to tell three cases apart: not given (keep the model's recommendation), "none"
  // (switch it off) and a number. That is why the text is kept until settings_of.
  std::optional<std::string> voiced_temperature, voiced_threshold, guard_temperature;  // resynth
  // Left unset rather than set to the default, so that open_model warns about a reduced count only
  // when the user asked for one.
  std::optional<int> threads;
  bool fast = false;
  std::optional<std::int64_t> seed;
};

// Python's float(): surrounding spaces, "inf", "nan", exponents.
std::optional<double> parse_float(const std::string& text) {
  // Reading by words drops the surrounding spaces: " 0.7 " gives the word "0.7", while "0.7 1"
  // leaves a second word and is refused below.
  std::istringstream in(text);
  std::string word, rest;
  in >> word;
  if (word.empty() || (in >> rest)) return std::nullopt;
  char* end = nullptr;
  // strtod stops at the first character it cannot use. "1e3" is consumed whole and gives 1000,
  // "0.7x" leaves end at the x. If nothing converts, end stays at the start of the word, which is
  // not empty, so the test below catches that too.
  const double value = std::strtod(word.c_str(), &end);
  if (*end != '\0') return std::nullopt;
  return value;
}

// Follows the CLI11 validator convention, as do the other check_ functions: an empty string
// accepts the text, anything else is the error message.
std::string check_temperature(const std::string& text) {
  const std::optional<double> value = parse_float(text);
  if (!value) return "not a number: '" + text + "'";
  // Written as a negated comparison so that "nan", which parses as a number, is refused: every
  // ordered comparison with NaN is false. "inf" passes and stands for the uniform distribution.
  if (!(*value >= 0)) return "temperature must be 0 or more, got " + text;
  return "";
}

// A voiced or guard temperature, or "none" (in any case): the temperature.
bool is_none(const std::string& text) {
  std::string lower = text;
  // tolower is undefined for negative values other than EOF, and a plain char above 127 can be
  // negative, hence the cast to unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "none";
}

// Has to accept exactly what optional_temperature can convert, since that function runs later
// without reporting errors.
std::string check_optional_temperature(const std::string& text) {
  return is_none(text) ? "" : check_temperature(text);
}

// A checked voiced or guard temperature option: none for "none".
std::optional<double> optional_temperature(const std::string& text) {
  // The text has passed check_optional_temperature by now, so an empty result can only mean
  // "none", not a failed parse.
  return is_none(text) ? std::nullopt : parse_float(text);
}

std::string check_voiced_threshold(const std::string& text) {
  const std::optional<double> value = parse_float(text);
  if (!value) return "not a number: '" + text + "'";
  // The upper end is excluded because a frame is voiced only when its periodicity is strictly
  // above the threshold; at 1, no periodicity in 0..1 could qualify. The negation refuses NaN here
  // as well.
  if (!(0.0 <= *value && *value < 1.0)) {
    return "the voiced threshold must lie in [0, 1), got " + text;
  }
  return "";
}

std::string check_strength(const std::string& text) {
  const std::optional<double> value = parse_float(text);
  if (!value) return "not a number: '" + text + "'";
  // Both ends are allowed: 0 turns the post-filter off, 1 is full strength. NaN fails both
  // comparisons and is refused.
  if (!(0.0 <= *value && *value <= 1.0)) {
    return "pitch post-filter strength must lie in [0, 1], got " + text;
  }
  return "";
}

// Compares device and inode instead of names, so "a.wav", "./a.wav" and a link to it count as one
// file. If either path cannot be examined the answer is false, which is the normal case for an
// output that does not exist yet.
bool same_file(const std::string& a, const std::string& b) {
  struct stat x, y;
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

// Refuses an output that is one of the inputs: writing it would replace it.
void check_not_an_input(const std::string& output, const std::vector<std::string>& inputs) {
  // An option given as an empty string still satisfies required(), so the parser does not catch
  // this.
  if (output.empty()) throw UsageError("the output file name (-o) is empty");
  for (const std::string& name : inputs) {
    if (same_file(output, name)) {
      throw UsageError(output + ": is the input file " + name + "; give -o another file");
    }
  }
}

// Recognises /dev/stdout, and also a path naming the very file standard output is redirected to,
// by comparing what the path leads to with the open descriptor.
bool is_stdout(const std::string& path) {
  struct stat x, y;
  return ::stat(path.c_str(), &x) == 0 && ::fstat(STDOUT_FILENO, &y) == 0 &&
         x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

tavrel::Model open_model(const Options& options) {
  tavrel::Model model = tavrel::Model::load(options.model);
  model.set_num_threads(options.threads.value_or(kDefaultThreads));
  // num_threads() gives the count in effect after the request above. Asking for 8 where 4 cores
  // are available prints that the process may use 4 cores and is using 4 threads. A default of 3
  // that gets reduced is not reported.
  if (options.threads && model.num_threads() < *options.threads) {  // no more threads than cores
    const int used = model.num_threads();
    const char* s = used == 1 ? "" : "s";
    std::fprintf(stderr, "%s: --threads %d: this process may use %d core%s, using %d thread%s\n",
                 kProg, *options.threads, used, s, used, s);
  }
  model.set_fast_math(options.fast);
  if (options.seed) model.seed(*options.seed);
  return model;
}

// The model's recommended settings (or the defaults) with those the command
// line gives.
tavrel::Settings settings_of(const tavrel::Model& model, const Options& options) {
  // Starts from the model's recommendation, or the built-in defaults if it has none, and replaces
  // one field per option given. The dereferences of parse_float below rely on the validators
  // having accepted the text.
  tavrel::Settings settings = model.metadata().settings.value_or(tavrel::Settings{});
  if (options.temperature) settings.temperature = *parse_float(*options.temperature);
  if (options.voiced_temperature) {
    // For "none" this assigns an empty optional, which overrides a recommended voiced temperature;
    // leaving the option out keeps the recommendation.
    settings.voiced_temperature = optional_temperature(*options.voiced_temperature);
  }
  if (options.guard_temperature) {
    settings.guard_temperature = optional_temperature(*options.guard_temperature);
  }
  if (options.voiced_threshold) settings.voiced_threshold = *parse_float(*options.voiced_threshold);
  if (options.pitch_postfilter) settings.pitch_postfilter = *parse_float(*options.pitch_postfilter);
  return settings;
}

// "temperature 1, voiced 0.7 above periodicity 0.6, pitch post-filter 0.5",
// as the Python package's Settings.describe writes it.
std::string describe(const tavrel::Settings& settings) {
  char text[256];
  char voiced[96] = "";
  if (settings.voiced_temperature) {
    std::snprintf(voiced, sizeof voiced, ", voiced %g above periodicity %g",
                  *settings.voiced_temperature, settings.voiced_threshold);
  }
  char post[64] = "no pitch post-filter";
  if (settings.pitch_postfilter != 0) {
    std::snprintf(post, sizeof post, "pitch post-filter %g", settings.pitch_postfilter);
  }
  char guard[64] = "";
  if (settings.guard_temperature) {
    std::snprintf(guard, sizeof guard, ", silences guarded at %g", *settings.guard_temperature);
  }
  // The voiced and guard parts bring their own leading comma and are empty when unset, so a plain
  // setting reads "temperature 1, no pitch post-filter" with no stray punctuation.
  std::snprintf(text, sizeof text, "temperature %g%s, %s%s", settings.temperature, voiced, post,
                guard);
  return text;
}

// 12,345,678 as Python's "{:,.0f}" writes it.
std::string grouped(double value) {
  // nearbyint rounds halves to even in the default rounding mode, matching Python's formatting.
  std::string digits = std::to_string(static_cast<long long>(std::nearbyint(value)));
  // Works from the right, so an inserted comma never shifts a position still to come: 1234567
  // becomes 1234,567 at 4 and then 1,234,567 at 1. Stopping at 0 keeps 123456 from getting a
  // leading comma.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

// Generates the audio of `features`, frame f at temperatures[f], and writes
// it to options.output as it is made, through the model's post-filter, then
// prints the summary line. Each stretch of frames of one temperature is one
// call continuing the one before, as a model that changed its temperature at
// the frame boundaries.
// With a guard, `levels` holds the input's level of every frame, and the
// frames asked for below the guard's temperature go one at a time under it.
void synthesise(tavrel::Model& model, const tavrel::Matrix& features,
                const std::vector<float>& temperatures, double pitch_postfilter,
                const Options& options, const std::vector<std::uint8_t>& phases = {},
                std::optional<tavrel::SilenceGuard> guard = std::nullopt,
                const std::vector<double>& levels = {}) {
  const tavrel::Metadata& meta = model.metadata();
  const std::int64_t r = meta.samples_per_frame;
  const std::int64_t total = features.rows * r;
  // The guard is handed a pointer into levels at the current frame, so a vector shorter than the
  // features would be read past its end.
  if (guard && static_cast<std::int64_t>(levels.size()) != features.rows) {
    throw std::logic_error("the silence guard needs the input's level of every frame");
  }
  // One filter serves the whole output: chunks must pass through it in order, and its flush() must
  // be written after the last one. Without a front end there is no pre-emphasis, hence 0.
  tavrel::PostFilter post_filter(meta.front_end ? meta.front_end->pre_emphasis : 0.0,
                                 pitch_postfilter, meta.sample_rate);
  // Opened before generating, so a bad output path fails at once.
  tavrel::WavWriter wav(options.output, meta.sample_rate, total);
  // Progress lines rewrite themselves with carriage returns, which would only clutter a log file
  // or pipe.
  const bool progress = ::isatty(STDERR_FILENO);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> chunk;
  // Called once, before the first generate; calling it per chunk would break the continuity
  // between chunks.
  model.start();
  // The outer loop takes chunks of up to kChunkFrames frames, so 23 frames go as 10, 10 and 3. The
  // inner loop splits a chunk into runs [a, b) of one temperature: 1, 1, 0.7, 0.7, 1 makes three
  // calls, of 2, 2 and 1 frames.
  for (std::int64_t frame = 0; frame < features.rows;) {
    const std::int64_t stop = std::min(features.rows, frame + kChunkFrames);
    chunk.resize(static_cast<std::size_t>((stop - frame) * r));
    for (std::int64_t a = frame; a < stop;) {
      std::int64_t b = a + 1;
      // A guarded frame stays alone in its run, because the temperature of the next one may depend
      // on how this one came out. Frames already at or above the guard's temperature are grouped
      // as usual.
      const bool guarded = guard && temperatures[a] < guard->temperature();
      if (!guarded) {
        while (b < stop && temperatures[b] == temperatures[a]) ++b;
      }
      const float temperature =
          guarded ? static_cast<float>(guard->temperature_of(temperatures[a])) : temperatures[a];
      // The buffer starts at the chunk's first frame, whereas generate takes sample positions
      // counted from the start of the features. With r = 100, frame 12 of the chunk starting at 10
      // is written at offset 200 and covers samples 1200 to 1299.
      std::uint8_t* made = chunk.data() + (a - frame) * r;
      model.generate(features, temperature, a * r, b * r, made, phases);
      // Unguarded runs are reported too, so the guard has seen all the output before a frame that
      // needs it. This must come after generate has filled the samples.
      if (guard) {
        guard->made(made, static_cast<std::size_t>((b - a) * r), levels.data() + a,
                    static_cast<std::size_t>(b - a));
      }
      a = b;
    }
    // Checked before the chunk is written; the exception then leaves the function without reaching
    // commit().
    stop_if_asked();
    wav.write(post_filter(tavrel::mulaw_decode(chunk.data(), chunk.size())));
    frame = stop;
    const std::int64_t done = stop * r;
    if (progress) {
      std::fprintf(stderr, "\r%3d%% %lld/%lld samples", static_cast<int>(100 * done / total),
                   static_cast<long long>(done), static_cast<long long>(total));
    }
  }
  // Writes what the filter still held back; it has to come before commit().
  wav.write(post_filter.flush());
  // Erases the progress line, so that the summary does not land on top of its remains.
  if (progress) std::fprintf(stderr, "\r\033[K");
  wav.commit();
  // The floor of a nanosecond keeps the samples-per-second division below from dividing by zero.
  const double wall = std::max(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1e-9);
  const double seconds = static_cast<double>(total) / meta.sample_rate;
  // Audio written to standard output keeps it to itself.
  std::FILE* report = is_stdout(options.output) ? stderr : stdout;
  // The last two figures are reciprocals: 2 s of work for 10 s of audio prints a factor of 0.200
  // and 5.0x real time.
  std::fprintf(report,
               "%s: %lld samples, %.2f s of audio at %d Hz, %.3f s wall time, %s samples/s, "
               "real-time factor %.3f (%.1fx real time)\n",
               options.output.c_str(), static_cast<long long>(total), seconds, meta.sample_rate,
               wall, grouped(total / wall).c_str(), wall / seconds, seconds / wall);
}

int vocode(const Options& options) {
  check_not_an_input(options.output, {options.model, options.input});
  tavrel::Model model = open_model(options);
  const tavrel::Matrix features = tavrel::read_features(options.input, model.metadata());
  // A voiced temperature needs the audio: vocode leaves it, as the Python command does.
  const tavrel::Settings settings = settings_of(model, options);
  // Every frame gets the same temperature and there is no guard, so each chunk is a single
  // generate call.
  synthesise(model, features,
             std::vector<float>(features.rows, static_cast<float>(settings.temperature)),
             settings.pitch_postfilter, options);
  return 0;
}

int resynth(const Options& options) {
  check_not_an_input(options.output, {options.model, options.input});
  tavrel::Model model = open_model(options);
  const tavrel::Metadata& meta = model.metadata();
  if (!meta.front_end) {
    throw UsageError("resynth needs a model with a front end (format version 2); this one "
                     "(version " + std::to_string(meta.format_version) +
                     ") takes feature rows only");
  }
  const std::vector<float> samples = tavrel::audio_for(meta.front_end->sample_rate, options.input);
  const tavrel::Matrix features = model.features(samples);
  // Checked before synthesise, so an empty recording creates no output file.
  if (features.rows == 0) throw UsageError(options.input + ": holds no audio");
  const tavrel::Settings settings = settings_of(model, options);
  std::vector<float> temperatures(features.rows, static_cast<float>(settings.temperature));
  if (settings.voiced_temperature) {
    const float voiced = static_cast<float>(*settings.voiced_temperature);
    // Measured with the model's frame length as the hop, so entry f describes the same stretch of
    // audio as feature row f.
    const std::vector<double> periodicity =
        tavrel::frame_periodicity(samples, meta.front_end->sample_rate, meta.samples_per_frame);
    for (std::int64_t f = 0; f < features.rows; ++f) {
      // Strictly above: with a threshold of 0.6, a frame at exactly 0.6 keeps the base
      // temperature.
      if (periodicity[f] > settings.voiced_threshold) temperatures[f] = voiced;
    }
  }
  // A pitch-phase input's classes come from the audio too.
  std::optional<tavrel::SilenceGuard> guard;
  std::vector<double> levels;
  // Without a guard temperature in force, both guard and levels stay empty, which synthesise
  // accepts as a pair.
  if (const std::optional<double> at = settings.guarded_at()) {
    guard.emplace(static_cast<float>(*at));  // as the frames hold it
    levels = tavrel::input_levels(samples, meta.front_end->pre_emphasis, meta.samples_per_frame);
  }
  synthesise(model, features, temperatures, settings.pitch_postfilter, options,
             meta.front_end->phases(samples), guard, levels);
  return 0;
}

int features_command(const Options& options, bool mel) {
  check_not_an_input(options.output, {options.model, options.input});
  // Loads directly instead of through open_model, because no samples are generated and the thread,
  // seed and fast options do not exist for this subcommand.
  tavrel::Model model = tavrel::Model::load(options.model);
  const tavrel::Metadata& meta = model.metadata();
  if (!meta.front_end) {
    throw UsageError("features needs a model with a front end (format version 2); this one "
                     "(version " + std::to_string(meta.format_version) +
                     ") takes feature rows only");
  }
  const std::vector<float> samples = tavrel::audio_for(meta.front_end->sample_rate, options.input);
  const tavrel::Matrix frames = meta.front_end->frames(samples);
  // The conditioning network takes normalised frames, while --mel writes them as the front end
  // made them, before normalisation.
  const tavrel::Matrix result =
      mel ? frames : (*meta.conditioning)(meta.front_end->normalise(frames));
  tavrel::write_features(options.output, result);
  const char* kind = !mel ? "feature rows"
                     : meta.front_end->pitch ? "log-mel and pitch frames"
                                             : "log-mel frames";
  std::printf("%s: %lld %s of %lld values\n", options.output.c_str(),
              static_cast<long long>(result.rows), kind, static_cast<long long>(result.cols));
  return 0;
}

int info(const Options& options) {
  // A file that cannot be loaded throws here, before anything is printed.
  const tavrel::Model model = tavrel::Model::load(options.model);
  const tavrel::Metadata& meta = model.metadata();
  std::printf("%s: format version %d, hidden size %d, %d samples per frame at %d Hz, features "
              "of %d values per frame (3 x %d)\n",
              options.model.c_str(), meta.format_version, meta.hidden_size,
              meta.samples_per_frame, meta.sample_rate, meta.feature_width(), meta.hidden_size);
  if (meta.front_end && meta.conditioning) {
    const tavrel::FrontEnd& front = *meta.front_end;
    std::string kernels;
    for (const tavrel::Conditioning::Layer& layer : meta.conditioning->layers) {
      // The separator goes in front of each entry but the first, giving for example "3, 3, 1".
      kernels += (kernels.empty() ? "" : ", ") + std::to_string(layer.kernel);
    }
    std::printf("front end: %d log-mel bands %g-%g Hz, n_fft %d, window %d, hop %d, "
                "pre-emphasis %g; conditioning: %zu layers (kernels %s)\n",
                front.n_mels(), front.f_min, front.f_max, front.n_fft, front.win_length,
                front.hop_length, front.pre_emphasis, meta.conditioning->layers.size(),
                kernels.c_str());
    if (front.pitch) {
      std::printf("pitch inputs: ln f0 and periodicity, %g-%g Hz, window %d\n",
                  front.pitch->f_min, front.pitch->f_max, front.pitch->win_length);
    }
    if (front.phase) {
      std::printf("pitch-phase input: %lld classes per period, voiced above periodicity %g\n",
                  static_cast<long long>(front.phase->bins), front.phase->voiced_threshold);
    }
  }
  const std::string settings = meta.settings
                                   ? describe(*meta.settings)
                                   : "none (the defaults: " + describe(tavrel::Settings{}) + ")";
  std::printf("recommended settings: %s\n", settings.c_str());
  return 0;
}

// The options of both commands.
void add_generation_options(CLI::App& command, Options& options) {
  // Called once for each generating subcommand with the same Options. The validators run during
  // parsing, so a bad value ends the command before the model is loaded.
  command.add_option("model", options.model, "model file")->required()->type_name("MODEL.npz");
  command.add_option("-o,--output", options.output, "WAV file to write")
      ->required()
      ->type_name("OUT.wav");
  command.add_option("--temperature", options.temperature,
                     "sampling temperature: 0 is greedy decoding, inf the uniform "
                     "distribution (default: the model's recommendation, else 1)")
      ->type_name("T")
      ->check(CLI::Validator(check_temperature, "T"));
  command.add_option("--pitch-postfilter", options.pitch_postfilter,
                     "strength 0..1 of the pitch post-filter, which deepens the gaps between "
                     "the harmonics of voiced output (default: the model's recommendation, "
                     "else 0, off)")
      ->type_name("S")
      ->check(CLI::Validator(check_strength, "S"));
  command.add_option("--threads", options.threads,
                     "threads one generation step runs on, 1..64, at most the cores this "
                     "process may use (default: 3); the samples are the same for any number")
      ->type_name("N")
      ->check(CLI::Range(1, kMaxThreads));
  command.add_flag("--fast", options.fast,
                   "fast mode: vector math for the sigmoids, tanh and softmax, not "
                   "bit-identical to the default exact mode");
  command.add_option("--seed", options.seed,
                     "seed the sampling generator with N (default: a new model's state, as "
                     "N = 0)")
      ->type_name("N")
      ->check(CLI::Range(std::int64_t{0}, kMaxFileSeed));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Block-sparse GRU sample generator: features to audio, in C++.", kProg);
  app.set_version_flag("--version", std::string(kProg) + " " + TAVREL_VERSION);
  // Exactly one subcommand must be given, which is what lets main treat info as the remaining case
  // at the end.
  app.require_subcommand(1);
  Options options;
  CLI::App* vocode_command = app.add_subcommand(
      "vocode",
      "Generates audio from conditioning features and writes it as a 16-bit mono WAV file, "
      "then prints one line: samples, seconds of audio, wall time, samples per second and "
      "the real-time factor (wall time over audio time; below 1 is faster than real time).");
  add_generation_options(*vocode_command, options);
  vocode_command
      ->add_option("features", options.input,
                   "frames x 3H conditioning features, or for a model with a front end its "
                   "frames (log-mel bands)")
      ->required()
      ->type_name("FEATURES.npy");
  CLI::App* resynth_command = app.add_subcommand(
      "resynth",
      "Makes the features of an audio file (WAV, FLAC or OGG; mixed down to mono and "
      "resampled to the model's rate) with the model's front end and generates audio from "
      "them, written as a 16-bit mono WAV file.");
  add_generation_options(*resynth_command, options);
  resynth_command->add_option("input", options.input, "audio file")
      ->required()
      ->type_name("IN.wav");
  resynth_command
      ->add_option("--voiced-temperature", options.voiced_temperature,
                   "sampling temperature in the frames where the input audio is voiced "
                   "(periodicity above --voiced-threshold), --temperature elsewhere; lower "
                   "than 1 keeps harmonics clear; none: --temperature everywhere (default: "
                   "the model's recommendation, else none)")
      ->type_name("T")
      ->check(CLI::Validator(check_optional_temperature, "T"));
  resynth_command
      ->add_option("--guard-temperature", options.guard_temperature,
                   "sampling temperature of the frames after one that came out more than 15 dB "
                   "quieter than the input, until the output is back; above --temperature it "
                   "also guards frames at --temperature; none: --temperature (default: the "
                   "model's recommendation, else none)")
      ->type_name("T")
      ->check(CLI::Validator(check_optional_temperature, "T"));
  resynth_command
      ->add_option("--voiced-threshold", options.voiced_threshold,
                   "periodicity 0..1 above which a frame counts as voiced (default: the "
                   "model's recommendation, else 0.6)")
      ->type_name("P")
      ->check(CLI::Validator(check_voiced_threshold, "P"));
  bool mel = false;
  CLI::App* features = app.add_subcommand(
      "features",
      "Writes the feature rows (frames x 3H) of an audio file, made with the model's front "
      "end and conditioning network, as a .npy file for vocode.");
  features->add_option("model", options.model, "model file with a front end (version 2)")
      ->required()
      ->type_name("MODEL.npz");
  features->add_option("input", options.input, "audio file")->required()->type_name("IN.wav");
  features->add_option("-o,--output", options.output, ".npy file to write")
      ->required()
      ->type_name("F.npy");
  features->add_flag("--mel", mel, "write the front end's frames instead (frames x n_mels log-mel)");
  CLI::App* info_command = app.add_subcommand(
      "info", "Checks a model file (building the model) and describes it.");
  info_command->add_option("model", options.model, "model file")->required()->type_name("MODEL.npz");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive here as well, since CLI11 signals them with exceptions derived
    // from ParseError; exit prints the text that fits and returns the status.
    return app.exit(e);
  }
  // Installed after parsing and before any command starts, so the handlers are in place by the
  // time output is written.
  catch_stop_signals();
  try {
    if (vocode_command->parsed()) return vocode(options);
    if (resynth_command->parsed()) return resynth(options);
    if (features->parsed()) return features_command(options, mel);
    return info(options);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "%s: error: %s\n", kProg, e.what());
  } catch (const std::invalid_argument& e) {  // the library's file, audio and argument errors
    std::fprintf(stderr, "%s: error: %s\n", kProg, e.what());
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: error: %s\n", kProg, e.what());
  } catch (const tavrel::NotARegularFile& e) {
    std::fprintf(stderr, "%s: error: %s\n", kProg, e.what());
  } catch (const tavrel::UnsupportedProcessor& e) {
    std::fprintf(stderr, "%s: error: %s\n", kProg, e.what());
  } catch (const std::bad_alloc&) {
    // Uses a fixed text, because what() of this exception seldom says anything a user would
    // understand.
    std::fprintf(stderr, "%s: error: out of memory\n", kProg);
  } catch (const Stopped& stopped) {
    if (stopped.signum == SIGINT) std::fprintf(stderr, "%s: interrupted\n", kProg);
    // The shell's convention for a process ended by a signal: SIGINT is 2 and gives 130, SIGTERM
    // is 15 and gives 143.
    return 128 + stopped.signum;
  }
  // Reached from the error handlers above; the commands that succeed have already returned 0.
  return 1;
}
