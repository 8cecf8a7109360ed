// A photo-like sRGB picture for the image benchmarks: colour gradients with
// optional noise, so encoders keep detail as they would for a camera picture.
#pragma once

#include <vips/vips.h>

namespace kelo::bench {

// REQUIRES: vips_init done. The caller unrefs the answer.
inline VipsImage* gradientImage(int side, double noiseSigma) {
  VipsImage *xyz, *x, *y, *r, *g, *b, *rgb, *noise, *mixed, *out, *srgb;
  VipsImage* bands[3];
  vips_xyz(&xyz, side, side, nullptr);
  vips_extract_band(xyz, &x, 0, nullptr);
  vips_extract_band(xyz, &y, 1, nullptr);
  vips_linear1(x, &r, 255.0 / side, 0, nullptr);
  vips_linear1(y, &g, 255.0 / side, 0, nullptr);
  vips_add(x, y, &b, nullptr);
  bands[0] = r;
  bands[1] = g;
  vips_linear1(b, &bands[2], 127.0 / side, 0, nullptr);
  vips_bandjoin(bands, &rgb, 3, nullptr);
  vips_gaussnoise(&noise, side, side, "sigma", noiseSigma, "mean", 0.0, nullptr);
  vips_add(rgb, noise, &mixed, nullptr);
  vips_cast_uchar(mixed, &out, nullptr);
  vips_copy(out, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  for (VipsImage* i : {xyz, x, y, r, g, b, bands[2], rgb, noise, mixed, out}) g_object_unref(i);
  return srgb;
}

}  // namespace kelo::bench
