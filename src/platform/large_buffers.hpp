#pragma once

namespace nt::platform {

// Makes buffers of a mebibyte or more come from their own mappings, returned to the system
// when freed. Uploads and downloads move 16 MiB parts through pool threads; with glibc's
// sliding threshold those land in per-thread arenas and stay resident after use, so a run
// to several buckets held hundreds of mebibytes it no longer needed. Call first in main.
void return_large_buffers_to_the_system();

}  // namespace nt::platform
