// Build tool: the application icon's PNG as raw 8-bit RGBA rows without padding, for the window's
// default icon (the program borrows the bytes from its read-only data).
//
//   icon_rgba <in.png> <out.rgba> <size>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: icon_rgba <in.png> <out.rgba> <size>\n");
    return 2;
  }
  const int size = std::atoi(argv[3]);
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!image) {
    std::fprintf(stderr, "icon_rgba: %s\n", error ? error->message : "cannot read the image");
    return 1;
  }
  if (gdk_pixbuf_get_width(image) != size || gdk_pixbuf_get_height(image) != size ||
      gdk_pixbuf_get_bits_per_sample(image) != 8 || gdk_pixbuf_get_n_channels(image) != 4 ||
      !gdk_pixbuf_get_has_alpha(image)) {
    std::fprintf(stderr, "icon_rgba: %s is not %dx%d 8-bit RGBA\n", argv[1], size, size);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  for (int row = 0; row < size; ++row) out.write(reinterpret_cast<const char*>(pixels + row * stride), size * 4);
  g_object_unref(image);
  return out ? 0 : 1;
}
