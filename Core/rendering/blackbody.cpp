/*
 * Turns temperatures into a table of linear sRGB colours and thins such a list into gradient
 * knots. For each table entry, blackbody_xyz weights Planck's law with the colour-matching table
 * and sums it to XYZ; fill_blackbody_ramp then compresses the brightness, converts to RGB, lifts
 * negative channels and applies tint and scale. simplify_gradient_knots works separately on a list
 * of colours, dropping one knot per pass until the rest are needed to keep the shape and are few
 * enough.
 */
#include "Core/rendering/blackbody.h"

#include <algorithm>
#include <cmath>

#include "Core/math/types/geometry.h"
#include "Core/util/common/constants.h"

namespace nbx {

// Judd-Vos modified CIE 1931 2-degree colour-matching functions
// (Judd 1951, Vos 1978), as published by the Colour & Vision Research
// Laboratory, 380 to 825 nm in 5 nm steps; columns x̄, ȳ, z̄.
const float JUDD_VOS_CMF[CMF_ROWS][3] = {
    {0.0026899f, 0.0002f, 0.01226f},  // 380
    {0.0053105f, 0.00039556f, 0.024222f},  // 385
    {0.010781f, 0.0008f, 0.04925f},  // 390
    {0.020792f, 0.0015457f, 0.095135f},  // 395
    {0.037981f, 0.0028f, 0.17409f},  // 400
    {0.063157f, 0.0046562f, 0.29013f},  // 405
    {0.099941f, 0.0074f, 0.46053f},  // 410
    {0.15824f, 0.011779f, 0.73166f},  // 415
    {0.22948f, 0.0175f, 1.0658f},  // 420
    {0.28108f, 0.022678f, 1.3146f},  // 425
    {0.31095f, 0.0273f, 1.4672f},  // 430
    {0.33072f, 0.032584f, 1.5796f},  // 435
    {0.33336f, 0.0379f, 1.6166f},  // 440
    {0.31672f, 0.042391f, 1.5682f},  // 445
    {0.28882f, 0.0468f, 1.4717f},  // 450
    {0.25969f, 0.052122f, 1.374f},  // 455
    {0.23276f, 0.06f, 1.2917f},  // 460
    {0.20999f, 0.072942f, 1.2356f},  // 465
    {0.17476f, 0.09098f, 1.1138f},  // 470
    {0.13287f, 0.11284f, 0.9422f},  // 475
    {0.091944f, 0.13902f, 0.75596f},  // 480
    {0.056985f, 0.16987f, 0.5864f},  // 485
    {0.031731f, 0.20802f, 0.44669f},  // 490
    {0.014613f, 0.25808f, 0.34116f},  // 495
    {0.0048491f, 0.323f, 0.26437f},  // 500
    {0.0023215f, 0.4054f, 0.20594f},  // 505
    {0.0092899f, 0.503f, 0.15445f},  // 510
    {0.029278f, 0.60811f, 0.10918f},  // 515
    {0.063791f, 0.71f, 0.076585f},  // 520
    {0.11081f, 0.7951f, 0.056227f},  // 525
    {0.16692f, 0.862f, 0.041366f},  // 530
    {0.22768f, 0.91505f, 0.029353f},  // 535
    {0.29269f, 0.954f, 0.020042f},  // 540
    {0.36225f, 0.98004f, 0.013312f},  // 545
    {0.43635f, 0.99495f, 0.0087823f},  // 550
    {0.51513f, 1.0001f, 0.0058573f},  // 555
    {0.59748f, 0.995f, 0.0040493f},  // 560
    {0.68121f, 0.97875f, 0.0029217f},  // 565
    {0.76425f, 0.952f, 0.0022771f},  // 570
    {0.84394f, 0.91558f, 0.0019706f},  // 575
    {0.91635f, 0.87f, 0.0018066f},  // 580
    {0.97703f, 0.81623f, 0.0015449f},  // 585
    {1.023f, 0.757f, 0.0012348f},  // 590
    {1.0513f, 0.69483f, 0.0011177f},  // 595
    {1.055f, 0.631f, 0.00090564f},  // 600
    {1.0362f, 0.56654f, 0.00069467f},  // 605
    {0.99239f, 0.503f, 0.00042885f},  // 610
    {0.92861f, 0.44172f, 0.00031817f},  // 615
    {0.84346f, 0.381f, 0.00025598f},  // 620
    {0.73983f, 0.32052f, 0.00015679f},  // 625
    {0.63289f, 0.265f, 9.7694e-05f},  // 630
    {0.53351f, 0.21702f, 6.8944e-05f},  // 635
    {0.44062f, 0.175f, 5.1165e-05f},  // 640
    {0.35453f, 0.13812f, 3.6016e-05f},  // 645
    {0.27862f, 0.107f, 2.4238e-05f},  // 650
    {0.21485f, 0.081652f, 1.6915e-05f},  // 655
    {0.16161f, 0.061f, 1.1906e-05f},  // 660
    {0.1182f, 0.044327f, 8.1489e-06f},  // 665
    {0.085753f, 0.032f, 5.6006e-06f},  // 670
    {0.063077f, 0.023454f, 3.9544e-06f},  // 675
    {0.045834f, 0.017f, 2.7912e-06f},  // 680
    {0.032057f, 0.011872f, 1.9176e-06f},  // 685
    {0.022187f, 0.00821f, 1.3135e-06f},  // 690
    {0.015612f, 0.0057723f, 9.1519e-07f},  // 695
    {0.011098f, 0.004102f, 6.4767e-07f},  // 700
    {0.0079233f, 0.0029291f, 4.6352e-07f},  // 705
    {0.0056531f, 0.002091f, 3.3304e-07f},  // 710
    {0.0040039f, 0.0014822f, 2.3823e-07f},  // 715
    {0.0028253f, 0.001047f, 1.7026e-07f},  // 720
    {0.0019947f, 0.00074015f, 1.2207e-07f},  // 725
    {0.0013994f, 0.00052f, 8.7107e-08f},  // 730
    {0.0009698f, 0.00036093f, 6.1455e-08f},  // 735
    {0.00066847f, 0.0002492f, 4.3162e-08f},  // 740
    {0.00046141f, 0.00017231f, 3.0379e-08f},  // 745
    {0.00032073f, 0.00012f, 2.1554e-08f},  // 750
    {0.00022573f, 8.462e-05f, 1.5493e-08f},  // 755
    {0.00015973f, 6e-05f, 1.1204e-08f},  // 760
    {0.00011275f, 4.2446e-05f, 8.0873e-09f},  // 765
    {7.9513e-05f, 3e-05f, 5.834e-09f},  // 770
    {5.6087e-05f, 2.121e-05f, 4.211e-09f},  // 775
    {3.9541e-05f, 1.4989e-05f, 3.0383e-09f},  // 780
    {2.7852e-05f, 1.0584e-05f, 2.1907e-09f},  // 785
    {1.9597e-05f, 7.4656e-06f, 1.5778e-09f},  // 790
    {1.377e-05f, 5.2592e-06f, 1.1348e-09f},  // 795
    {9.67e-06f, 3.7028e-06f, 8.1565e-10f},  // 800
    {6.7918e-06f, 2.6076e-06f, 5.8626e-10f},  // 805
    {4.7706e-06f, 1.8365e-06f, 4.2138e-10f},  // 810
    {3.355e-06f, 1.295e-06f, 3.0319e-10f},  // 815
    {2.3534e-06f, 9.1092e-07f, 2.1753e-10f},  // 820
    {1.6377e-06f, 6.3564e-07f, 1.5476e-10f},  // 825
};

namespace {

// Radiation constants of Planck's law in SI units: c1 = 2 pi h c^2 (W m^2),
// c2 = h c / k (m K).
constexpr double C1 = 3.7417717674870777e-16;
constexpr double C2 = 0.014387758028320428;

// Tristimulus values of a black body at t kelvin, the spectral radiance
// summed over the table in 5 nm steps.
Vec3d blackbody_xyz(double t) {
    double X = 0.0, Y = 0.0, Z = 0.0;
    for (int k = 0; k < CMF_ROWS; ++k) {
        // Wavelengths go from nanometres to metres to match the SI constants: row 0 is 380e-9 and
        // row 89 is 825e-9.
        const double lambda = (CMF_FIRST_NM + CMF_STEP_NM * k) * 1e-9;
        const double l5 = lambda * lambda * lambda * lambda * lambda;
        // Needs t above 0. At very low temperatures the exponential overflows to infinity and the
        // term becomes 0: at 10 K and 380 nm the exponent is about 3786. The sums can therefore be
        // exactly 0 for a positive temperature.
        const double b = C1 / (l5 * (std::exp(C2 / (lambda * t)) - 1.0));
        X += JUDD_VOS_CMF[k][0] * b;
        Y += JUDD_VOS_CMF[k][1] * b;
        Z += JUDD_VOS_CMF[k][2] * b;
    }
    // 5e-9 is the table step in metres, which makes the sum an integral over wavelength; it has to
    // change together with CMF_STEP_NM.
    return {X * 5e-9, Y * 5e-9, Z * 5e-9};
}

}  // namespace

void fill_blackbody_ramp(DiscreteFunction1D<Vec3f>& table, double t_min, double t_max,
                         double scale, double blend, const Vec3f& tint, int count) {
    if (count < 1) return;
    table.x_min = 0.0;
    table.x_max = 1.0;
    table.width = 1.0;
    table.values.resize(static_cast<size_t>(count));
    // The first entry is black whatever t_min is, so the loop starts at 1 and t_min itself is not
    // evaluated.
    table.values[0] = Vec3f{0.0f, 0.0f, 0.0f};
    // For a count of 1 this divides by zero, but the loop then has no turns and the step goes
    // unused.
    const float step = 1.0f / static_cast<float>(count - 1);
    for (int i = 1; i < count; ++i) {
        // With five entries from 1000 to 3000 K, entry 2 sits at 0.5 and gets 2000 K. The position
        // is computed in single precision, so the last temperature can miss t_max by a rounding
        // error.
        const double t = static_cast<double>(static_cast<float>(i) * step) * (t_max - t_min) + t_min;
        // A body at or below absolute zero emits nothing; Planck's law would
        // give negative or non-finite radiance here.
        const Vec3d xyz = t > 0.0 ? blackbody_xyz(t) : Vec3d{0.0, 0.0, 0.0};
        const double s = xyz[0] + xyz[1] + xyz[2];
        // The total radiance of a black body grows with the fourth power of its temperature, so
        // the fourth root flattens the range: a sum 16 times larger gives an m only twice as
        // large.
        const double m = std::pow(s, 0.25);
        Vec3d c;
        for (int j = 0; j < 3; ++j) {
            // A sum of 0 means that all three values are 0; passing them through avoids 0/0 and
            // keeps the entry black.
            const double chroma = s != 0.0 ? xyz[j] / s : xyz[j];
            // Blend 1 keeps the physical value and blend 0 the compressed one. With s = 16 and a
            // component of 8, chroma is 0.5, m is 2 and the compressed value 1, so blend 0.25
            // gives 7 * 0.25 + 1 = 2.75. All components scale by the same factor, so the
            // chromaticity stays.
            c[j] = (xyz[j] - chroma * m) * blend + chroma * m;
        }
        Vec3d rgb = mat3_mul_vec(XYZ_TO_SRGB, c);
        // A colour outside the sRGB gamut has a negative channel. Subtracting it from all three
        // adds equal amounts to each: (0.9, 0.3, -0.1) becomes (1.0, 0.4, 0). The hue fades
        // towards white, where clipping would change the differences between channels.
        const double e = std::min({rgb[0], rgb[1], rgb[2]});
        if (e < 0.0)
            for (int j = 0; j < 3; ++j) rgb[j] -= e;
        for (int j = 0; j < 3; ++j)
            table.values[i][j] = static_cast<float>(static_cast<double>(tint[j]) * rgb[j] * scale);
    }
}

// The list is not cleared: knots already in it stay in front and take part in the thinning. The
// interpolation divides by the distance between neighbours, so positions must rise along the list,
// as they do when it starts empty.
void simplify_gradient_knots(const std::vector<Vec3f>& colours, std::vector<GradientKnot>& knots) {
    const size_t n = colours.size();
    for (size_t i = 0; i < n; ++i) {
        // A single colour sits at 0 rather than at 0/0.
        const float pos = n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 0.0f;
        knots.push_back({colours[i][0], colours[i][1], colours[i][2], pos});
    }
    for (;;) {
        float best = 99999.0f;
        // Index 0 stands for no candidate, since the search starts at 1. The first and last knots
        // are never candidates, so the ends of the gradient survive, and a list of two or fewer
        // ends the loop.
        size_t best_at = 0;
        for (size_t p = 1; p + 1 < knots.size(); ++p) {
            const GradientKnot& e = knots[p - 1];
            const GradientKnot& k = knots[p];
            const GradientKnot& g = knots[p + 1];
            const float before = k.position - e.position;
            const float after = g.position - k.position;
            const float t = before / (g.position - e.position);
            // The largest channel error if this knot were dropped. Between red 0 at position 0 and
            // red 1 at 0.5, a knot at 0.25 with red 0.6 is compared with 0.5 and deviates by 0.1.
            const float dev = std::max({std::fabs(k.r - (e.r + (g.r - e.r) * t)),
                                        std::fabs(k.g - (e.g + (g.g - e.g) * t)),
                                        std::fabs(k.b - (e.b + (g.b - e.b) * t))});
            // The gap caps the error, so a knot whose neighbours both lie closer than 0.02 counts
            // as removable whatever its colour. With 256 colours the first gaps are 1/255, capping
            // the error near 0.02; the cap rises as removals widen the gaps.
            const float err = std::min(5.0f * std::max(before, after), dev);
            // The strict comparison settles ties in favour of the earliest knot.
            if (err < best) {
                best = err;
                best_at = p;
            }
        }
        const bool thin = best < 0.1f || knots.size() > 40;
        if (!thin || best_at == 0) break;
        // Only one knot goes per pass, because its removal gives both neighbours a new span and
        // their errors must be measured again.
        knots.erase(knots.begin() + static_cast<std::ptrdiff_t>(best_at));
    }
}

}  // namespace nbx
