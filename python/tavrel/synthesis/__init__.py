"""Generation and what follows it: chunked generation (`tavrel.synthesis.streaming`),
copy synthesis of audio (`tavrel.synthesis.resynthesis`), the post-filters of
generated audio (`tavrel.synthesis.postfilter`) and the settings that reach
the samples (`tavrel.synthesis.settings`)."""
