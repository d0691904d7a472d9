#pragma once

// The error handlers the decoders and encoders give libpng and libjpeg: silent, and
// leaving by longjmp to the setjmp of the call that started the library.

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace nt::web::thumbs::codec {

inline void png_quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
inline void png_quiet_warning(png_structp, png_const_charp) {}

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

inline void jpeg_quiet_exit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}
inline void jpeg_quiet_message(j_common_ptr) {}

// Warnings pass, except the one for data that ends too soon: the library fills the rest of
// the picture with grey and goes on, and such a picture must not be kept.
inline void jpeg_warning_or_exit(j_common_ptr info, int level) {
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF)
        jpeg_quiet_exit(info);
}

// Points the library's error manager at the silent handlers.
inline jpeg_error_mgr* quiet_jpeg_errors(JpegErrors& errors) {
    jpeg_error_mgr* manager = jpeg_std_error(&errors.manager);
    manager->error_exit = &jpeg_quiet_exit;
    manager->output_message = &jpeg_quiet_message;
    manager->emit_message = &jpeg_warning_or_exit;
    return manager;
}

}  // namespace nt::web::thumbs::codec
