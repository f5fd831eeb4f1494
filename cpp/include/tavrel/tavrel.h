// The tavrel C++ library: load a model file, make feature rows of audio with
// its front end, generate sample classes, turn them into audio.
//
//   tavrel::Model model = tavrel::Model::load("voice.npz");
//   const tavrel::Metadata& meta = model.metadata();
//   tavrel::Matrix rows = model.features(tavrel::audio_for(meta.sample_rate, "in.wav"));
//   std::vector<std::uint8_t> classes = model.generate(rows, 1.0f);
//   tavrel::PostFilter filter(meta.front_end->pre_emphasis);
//   std::vector<float> audio = filter(tavrel::mulaw_decode(classes.data(), classes.size()));
//   tavrel::WavWriter out("out.wav", meta.sample_rate, audio.size());
//   out.write(audio);
//   out.commit();
#ifndef TAVREL_TAVREL_H_
#define TAVREL_TAVREL_H_

#include "tavrel/audio.h"
#include "tavrel/errors.h"
#include "tavrel/front_end.h"
#include "tavrel/matrix.h"
#include "tavrel/model.h"
#include "tavrel/settings.h"
#include "tavrel/silence_guard.h"

#endif  // TAVREL_TAVREL_H_
