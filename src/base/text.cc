/*
 * Quotes and splits text, and converts numbers, booleans and durations to and from it. The parsers
 * work on string views and report bad input as an Error that quotes the original text. ParseUint
 * and ParseInt share ParseUnsigned, while ParseDuration eats number and unit pairs from the front
 * of its view through LeadingInt, LeadingFraction and DurationUnit. Number errors are built by
 * NumError, whose fixed endings let IsRangeError tell a value that is too large from bad syntax.
 * The only shared data are constant tables.
 */
#include "base/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace qn {
namespace {

// Printable code points (letters, marks, numbers, punctuation, symbols and the ASCII space) as
// inclusive [low, high] pairs, from the Unicode character database.
constexpr uint16_t kPrint16[] = {
    0x0020, 0x007E, 0x00A1, 0x00AC, 0x00AE, 0x0377, 0x037A, 0x037F, 0x0384, 0x038A, 0x038C, 0x038C,
    0x038E, 0x03A1, 0x03A3, 0x052F, 0x0531, 0x0556, 0x0559, 0x058A, 0x058D, 0x058F, 0x0591, 0x05C7,
    0x05D0, 0x05EA, 0x05EF, 0x05F4, 0x0606, 0x061B, 0x061D, 0x06DC, 0x06DE, 0x070D, 0x0710, 0x074A,
    0x074D, 0x07B1, 0x07C0, 0x07FA, 0x07FD, 0x082D, 0x0830, 0x083E, 0x0840, 0x085B, 0x085E, 0x085E,
    0x0860, 0x086A, 0x0870, 0x088E, 0x0898, 0x08E1, 0x08E3, 0x0983, 0x0985, 0x098C, 0x098F, 0x0990,
    0x0993, 0x09A8, 0x09AA, 0x09B0, 0x09B2, 0x09B2, 0x09B6, 0x09B9, 0x09BC, 0x09C4, 0x09C7, 0x09C8,
    0x09CB, 0x09CE, 0x09D7, 0x09D7, 0x09DC, 0x09DD, 0x09DF, 0x09E3, 0x09E6, 0x09FE, 0x0A01, 0x0A03,
    0x0A05, 0x0A0A, 0x0A0F, 0x0A10, 0x0A13, 0x0A28, 0x0A2A, 0x0A30, 0x0A32, 0x0A33, 0x0A35, 0x0A36,
    0x0A38, 0x0A39, 0x0A3C, 0x0A3C, 0x0A3E, 0x0A42, 0x0A47, 0x0A48, 0x0A4B, 0x0A4D, 0x0A51, 0x0A51,
    0x0A59, 0x0A5C, 0x0A5E, 0x0A5E, 0x0A66, 0x0A76, 0x0A81, 0x0A83, 0x0A85, 0x0A8D, 0x0A8F, 0x0A91,
    0x0A93, 0x0AA8, 0x0AAA, 0x0AB0, 0x0AB2, 0x0AB3, 0x0AB5, 0x0AB9, 0x0ABC, 0x0AC5, 0x0AC7, 0x0AC9,
    0x0ACB, 0x0ACD, 0x0AD0, 0x0AD0, 0x0AE0, 0x0AE3, 0x0AE6, 0x0AF1, 0x0AF9, 0x0AFF, 0x0B01, 0x0B03,
    0x0B05, 0x0B0C, 0x0B0F, 0x0B10, 0x0B13, 0x0B28, 0x0B2A, 0x0B30, 0x0B32, 0x0B33, 0x0B35, 0x0B39,
    0x0B3C, 0x0B44, 0x0B47, 0x0B48, 0x0B4B, 0x0B4D, 0x0B55, 0x0B57, 0x0B5C, 0x0B5D, 0x0B5F, 0x0B63,
    0x0B66, 0x0B77, 0x0B82, 0x0B83, 0x0B85, 0x0B8A, 0x0B8E, 0x0B90, 0x0B92, 0x0B95, 0x0B99, 0x0B9A,
    0x0B9C, 0x0B9C, 0x0B9E, 0x0B9F, 0x0BA3, 0x0BA4, 0x0BA8, 0x0BAA, 0x0BAE, 0x0BB9, 0x0BBE, 0x0BC2,
    0x0BC6, 0x0BC8, 0x0BCA, 0x0BCD, 0x0BD0, 0x0BD0, 0x0BD7, 0x0BD7, 0x0BE6, 0x0BFA, 0x0C00, 0x0C0C,
    0x0C0E, 0x0C10, 0x0C12, 0x0C28, 0x0C2A, 0x0C39, 0x0C3C, 0x0C44, 0x0C46, 0x0C48, 0x0C4A, 0x0C4D,
    0x0C55, 0x0C56, 0x0C58, 0x0C5A, 0x0C5D, 0x0C5D, 0x0C60, 0x0C63, 0x0C66, 0x0C6F, 0x0C77, 0x0C8C,
    0x0C8E, 0x0C90, 0x0C92, 0x0CA8, 0x0CAA, 0x0CB3, 0x0CB5, 0x0CB9, 0x0CBC, 0x0CC4, 0x0CC6, 0x0CC8,
    0x0CCA, 0x0CCD, 0x0CD5, 0x0CD6, 0x0CDD, 0x0CDE, 0x0CE0, 0x0CE3, 0x0CE6, 0x0CEF, 0x0CF1, 0x0CF2,
    0x0D00, 0x0D0C, 0x0D0E, 0x0D10, 0x0D12, 0x0D44, 0x0D46, 0x0D48, 0x0D4A, 0x0D4F, 0x0D54, 0x0D63,
    0x0D66, 0x0D7F, 0x0D81, 0x0D83, 0x0D85, 0x0D96, 0x0D9A, 0x0DB1, 0x0DB3, 0x0DBB, 0x0DBD, 0x0DBD,
    0x0DC0, 0x0DC6, 0x0DCA, 0x0DCA, 0x0DCF, 0x0DD4, 0x0DD6, 0x0DD6, 0x0DD8, 0x0DDF, 0x0DE6, 0x0DEF,
    0x0DF2, 0x0DF4, 0x0E01, 0x0E3A, 0x0E3F, 0x0E5B, 0x0E81, 0x0E82, 0x0E84, 0x0E84, 0x0E86, 0x0E8A,
    0x0E8C, 0x0EA3, 0x0EA5, 0x0EA5, 0x0EA7, 0x0EBD, 0x0EC0, 0x0EC4, 0x0EC6, 0x0EC6, 0x0EC8, 0x0ECD,
    0x0ED0, 0x0ED9, 0x0EDC, 0x0EDF, 0x0F00, 0x0F47, 0x0F49, 0x0F6C, 0x0F71, 0x0F97, 0x0F99, 0x0FBC,
    0x0FBE, 0x0FCC, 0x0FCE, 0x0FDA, 0x1000, 0x10C5, 0x10C7, 0x10C7, 0x10CD, 0x10CD, 0x10D0, 0x1248,
    0x124A, 0x124D, 0x1250, 0x1256, 0x1258, 0x1258, 0x125A, 0x125D, 0x1260, 0x1288, 0x128A, 0x128D,
    0x1290, 0x12B0, 0x12B2, 0x12B5, 0x12B8, 0x12BE, 0x12C0, 0x12C0, 0x12C2, 0x12C5, 0x12C8, 0x12D6,
    0x12D8, 0x1310, 0x1312, 0x1315, 0x1318, 0x135A, 0x135D, 0x137C, 0x1380, 0x1399, 0x13A0, 0x13F5,
    0x13F8, 0x13FD, 0x1400, 0x167F, 0x1681, 0x169C, 0x16A0, 0x16F8, 0x1700, 0x1715, 0x171F, 0x1736,
    0x1740, 0x1753, 0x1760, 0x176C, 0x176E, 0x1770, 0x1772, 0x1773, 0x1780, 0x17DD, 0x17E0, 0x17E9,
    0x17F0, 0x17F9, 0x1800, 0x180D, 0x180F, 0x1819, 0x1820, 0x1878, 0x1880, 0x18AA, 0x18B0, 0x18F5,
    0x1900, 0x191E, 0x1920, 0x192B, 0x1930, 0x193B, 0x1940, 0x1940, 0x1944, 0x196D, 0x1970, 0x1974,
    0x1980, 0x19AB, 0x19B0, 0x19C9, 0x19D0, 0x19DA, 0x19DE, 0x1A1B, 0x1A1E, 0x1A5E, 0x1A60, 0x1A7C,
    0x1A7F, 0x1A89, 0x1A90, 0x1A99, 0x1AA0, 0x1AAD, 0x1AB0, 0x1ACE, 0x1B00, 0x1B4C, 0x1B50, 0x1B7E,
    0x1B80, 0x1BF3, 0x1BFC, 0x1C37, 0x1C3B, 0x1C49, 0x1C4D, 0x1C88, 0x1C90, 0x1CBA, 0x1CBD, 0x1CC7,
    0x1CD0, 0x1CFA, 0x1D00, 0x1F15, 0x1F18, 0x1F1D, 0x1F20, 0x1F45, 0x1F48, 0x1F4D, 0x1F50, 0x1F57,
    0x1F59, 0x1F59, 0x1F5B, 0x1F5B, 0x1F5D, 0x1F5D, 0x1F5F, 0x1F7D, 0x1F80, 0x1FB4, 0x1FB6, 0x1FC4,
    0x1FC6, 0x1FD3, 0x1FD6, 0x1FDB, 0x1FDD, 0x1FEF, 0x1FF2, 0x1FF4, 0x1FF6, 0x1FFE, 0x2010, 0x2027,
    0x2030, 0x205E, 0x2070, 0x2071, 0x2074, 0x208E, 0x2090, 0x209C, 0x20A0, 0x20C0, 0x20D0, 0x20F0,
    0x2100, 0x218B, 0x2190, 0x2426, 0x2440, 0x244A, 0x2460, 0x2B73, 0x2B76, 0x2B95, 0x2B97, 0x2CF3,
    0x2CF9, 0x2D25, 0x2D27, 0x2D27, 0x2D2D, 0x2D2D, 0x2D30, 0x2D67, 0x2D6F, 0x2D70, 0x2D7F, 0x2D96,
    0x2DA0, 0x2DA6, 0x2DA8, 0x2DAE, 0x2DB0, 0x2DB6, 0x2DB8, 0x2DBE, 0x2DC0, 0x2DC6, 0x2DC8, 0x2DCE,
    0x2DD0, 0x2DD6, 0x2DD8, 0x2DDE, 0x2DE0, 0x2E5D, 0x2E80, 0x2E99, 0x2E9B, 0x2EF3, 0x2F00, 0x2FD5,
    0x2FF0, 0x2FFB, 0x3001, 0x303F, 0x3041, 0x3096, 0x3099, 0x30FF, 0x3105, 0x312F, 0x3131, 0x318E,
    0x3190, 0x31E3, 0x31F0, 0x321E, 0x3220, 0xA48C, 0xA490, 0xA4C6, 0xA4D0, 0xA62B, 0xA640, 0xA6F7,
    0xA700, 0xA7CA, 0xA7D0, 0xA7D1, 0xA7D3, 0xA7D3, 0xA7D5, 0xA7D9, 0xA7F2, 0xA82C, 0xA830, 0xA839,
    0xA840, 0xA877, 0xA880, 0xA8C5, 0xA8CE, 0xA8D9, 0xA8E0, 0xA953, 0xA95F, 0xA97C, 0xA980, 0xA9CD,
    0xA9CF, 0xA9D9, 0xA9DE, 0xA9FE, 0xAA00, 0xAA36, 0xAA40, 0xAA4D, 0xAA50, 0xAA59, 0xAA5C, 0xAAC2,
    0xAADB, 0xAAF6, 0xAB01, 0xAB06, 0xAB09, 0xAB0E, 0xAB11, 0xAB16, 0xAB20, 0xAB26, 0xAB28, 0xAB2E,
    0xAB30, 0xAB6B, 0xAB70, 0xABED, 0xABF0, 0xABF9, 0xAC00, 0xD7A3, 0xD7B0, 0xD7C6, 0xD7CB, 0xD7FB,
    0xF900, 0xFA6D, 0xFA70, 0xFAD9, 0xFB00, 0xFB06, 0xFB13, 0xFB17, 0xFB1D, 0xFB36, 0xFB38, 0xFB3C,
    0xFB3E, 0xFB3E, 0xFB40, 0xFB41, 0xFB43, 0xFB44, 0xFB46, 0xFBC2, 0xFBD3, 0xFD8F, 0xFD92, 0xFDC7,
    0xFDCF, 0xFDCF, 0xFDF0, 0xFE19, 0xFE20, 0xFE52, 0xFE54, 0xFE66, 0xFE68, 0xFE6B, 0xFE70, 0xFE74,
    0xFE76, 0xFEFC, 0xFF01, 0xFFBE, 0xFFC2, 0xFFC7, 0xFFCA, 0xFFCF, 0xFFD2, 0xFFD7, 0xFFDA, 0xFFDC,
    0xFFE0, 0xFFE6, 0xFFE8, 0xFFEE, 0xFFFC, 0xFFFD,
};
// Same pair layout for code points from 0x10000 up, kept apart so that the table above can use
// 16-bit entries. Both tables must stay sorted, since InRanges searches them by bisection.
constexpr uint32_t kPrint32[] = {
    0x10000, 0x1000B, 0x1000D, 0x10026, 0x10028, 0x1003A, 0x1003C, 0x1003D, 0x1003F, 0x1004D,
    0x10050, 0x1005D, 0x10080, 0x100FA, 0x10100, 0x10102, 0x10107, 0x10133, 0x10137, 0x1018E,
    0x10190, 0x1019C, 0x101A0, 0x101A0, 0x101D0, 0x101FD, 0x10280, 0x1029C, 0x102A0, 0x102D0,
    0x102E0, 0x102FB, 0x10300, 0x10323, 0x1032D, 0x1034A, 0x10350, 0x1037A, 0x10380, 0x1039D,
    0x1039F, 0x103C3, 0x103C8, 0x103D5, 0x10400, 0x1049D, 0x104A0, 0x104A9, 0x104B0, 0x104D3,
    0x104D8, 0x104FB, 0x10500, 0x10527, 0x10530, 0x10563, 0x1056F, 0x1057A, 0x1057C, 0x1058A,
    0x1058C, 0x10592, 0x10594, 0x10595, 0x10597, 0x105A1, 0x105A3, 0x105B1, 0x105B3, 0x105B9,
    0x105BB, 0x105BC, 0x10600, 0x10736, 0x10740, 0x10755, 0x10760, 0x10767, 0x10780, 0x10785,
    0x10787, 0x107B0, 0x107B2, 0x107BA, 0x10800, 0x10805, 0x10808, 0x10808, 0x1080A, 0x10835,
    0x10837, 0x10838, 0x1083C, 0x1083C, 0x1083F, 0x10855, 0x10857, 0x1089E, 0x108A7, 0x108AF,
    0x108E0, 0x108F2, 0x108F4, 0x108F5, 0x108FB, 0x1091B, 0x1091F, 0x10939, 0x1093F, 0x1093F,
    0x10980, 0x109B7, 0x109BC, 0x109CF, 0x109D2, 0x10A03, 0x10A05, 0x10A06, 0x10A0C, 0x10A13,
    0x10A15, 0x10A17, 0x10A19, 0x10A35, 0x10A38, 0x10A3A, 0x10A3F, 0x10A48, 0x10A50, 0x10A58,
    0x10A60, 0x10A9F, 0x10AC0, 0x10AE6, 0x10AEB, 0x10AF6, 0x10B00, 0x10B35, 0x10B39, 0x10B55,
    0x10B58, 0x10B72, 0x10B78, 0x10B91, 0x10B99, 0x10B9C, 0x10BA9, 0x10BAF, 0x10C00, 0x10C48,
    0x10C80, 0x10CB2, 0x10CC0, 0x10CF2, 0x10CFA, 0x10D27, 0x10D30, 0x10D39, 0x10E60, 0x10E7E,
    0x10E80, 0x10EA9, 0x10EAB, 0x10EAD, 0x10EB0, 0x10EB1, 0x10F00, 0x10F27, 0x10F30, 0x10F59,
    0x10F70, 0x10F89, 0x10FB0, 0x10FCB, 0x10FE0, 0x10FF6, 0x11000, 0x1104D, 0x11052, 0x11075,
    0x1107F, 0x110BC, 0x110BE, 0x110C2, 0x110D0, 0x110E8, 0x110F0, 0x110F9, 0x11100, 0x11134,
    0x11136, 0x11147, 0x11150, 0x11176, 0x11180, 0x111DF, 0x111E1, 0x111F4, 0x11200, 0x11211,
    0x11213, 0x1123E, 0x11280, 0x11286, 0x11288, 0x11288, 0x1128A, 0x1128D, 0x1128F, 0x1129D,
    0x1129F, 0x112A9, 0x112B0, 0x112EA, 0x112F0, 0x112F9, 0x11300, 0x11303, 0x11305, 0x1130C,
    0x1130F, 0x11310, 0x11313, 0x11328, 0x1132A, 0x11330, 0x11332, 0x11333, 0x11335, 0x11339,
    0x1133B, 0x11344, 0x11347, 0x11348, 0x1134B, 0x1134D, 0x11350, 0x11350, 0x11357, 0x11357,
    0x1135D, 0x11363, 0x11366, 0x1136C, 0x11370, 0x11374, 0x11400, 0x1145B, 0x1145D, 0x11461,
    0x11480, 0x114C7, 0x114D0, 0x114D9, 0x11580, 0x115B5, 0x115B8, 0x115DD, 0x11600, 0x11644,
    0x11650, 0x11659, 0x11660, 0x1166C, 0x11680, 0x116B9, 0x116C0, 0x116C9, 0x11700, 0x1171A,
    0x1171D, 0x1172B, 0x11730, 0x11746, 0x11800, 0x1183B, 0x118A0, 0x118F2, 0x118FF, 0x11906,
    0x11909, 0x11909, 0x1190C, 0x11913, 0x11915, 0x11916, 0x11918, 0x11935, 0x11937, 0x11938,
    0x1193B, 0x11946, 0x11950, 0x11959, 0x119A0, 0x119A7, 0x119AA, 0x119D7, 0x119DA, 0x119E4,
    0x11A00, 0x11A47, 0x11A50, 0x11AA2, 0x11AB0, 0x11AF8, 0x11C00, 0x11C08, 0x11C0A, 0x11C36,
    0x11C38, 0x11C45, 0x11C50, 0x11C6C, 0x11C70, 0x11C8F, 0x11C92, 0x11CA7, 0x11CA9, 0x11CB6,
    0x11D00, 0x11D06, 0x11D08, 0x11D09, 0x11D0B, 0x11D36, 0x11D3A, 0x11D3A, 0x11D3C, 0x11D3D,
    0x11D3F, 0x11D47, 0x11D50, 0x11D59, 0x11D60, 0x11D65, 0x11D67, 0x11D68, 0x11D6A, 0x11D8E,
    0x11D90, 0x11D91, 0x11D93, 0x11D98, 0x11DA0, 0x11DA9, 0x11EE0, 0x11EF8, 0x11FB0, 0x11FB0,
    0x11FC0, 0x11FF1, 0x11FFF, 0x12399, 0x12400, 0x1246E, 0x12470, 0x12474, 0x12480, 0x12543,
    0x12F90, 0x12FF2, 0x13000, 0x1342E, 0x14400, 0x14646, 0x16800, 0x16A38, 0x16A40, 0x16A5E,
    0x16A60, 0x16A69, 0x16A6E, 0x16ABE, 0x16AC0, 0x16AC9, 0x16AD0, 0x16AED, 0x16AF0, 0x16AF5,
    0x16B00, 0x16B45, 0x16B50, 0x16B59, 0x16B5B, 0x16B61, 0x16B63, 0x16B77, 0x16B7D, 0x16B8F,
    0x16E40, 0x16E9A, 0x16F00, 0x16F4A, 0x16F4F, 0x16F87, 0x16F8F, 0x16F9F, 0x16FE0, 0x16FE4,
    0x16FF0, 0x16FF1, 0x17000, 0x187F7, 0x18800, 0x18CD5, 0x18D00, 0x18D08, 0x1AFF0, 0x1AFF3,
    0x1AFF5, 0x1AFFB, 0x1AFFD, 0x1AFFE, 0x1B000, 0x1B122, 0x1B150, 0x1B152, 0x1B164, 0x1B167,
    0x1B170, 0x1B2FB, 0x1BC00, 0x1BC6A, 0x1BC70, 0x1BC7C, 0x1BC80, 0x1BC88, 0x1BC90, 0x1BC99,
    0x1BC9C, 0x1BC9F, 0x1CF00, 0x1CF2D, 0x1CF30, 0x1CF46, 0x1CF50, 0x1CFC3, 0x1D000, 0x1D0F5,
    0x1D100, 0x1D126, 0x1D129, 0x1D172, 0x1D17B, 0x1D1EA, 0x1D200, 0x1D245, 0x1D2E0, 0x1D2F3,
    0x1D300, 0x1D356, 0x1D360, 0x1D378, 0x1D400, 0x1D454, 0x1D456, 0x1D49C, 0x1D49E, 0x1D49F,
    0x1D4A2, 0x1D4A2, 0x1D4A5, 0x1D4A6, 0x1D4A9, 0x1D4AC, 0x1D4AE, 0x1D4B9, 0x1D4BB, 0x1D4BB,
    0x1D4BD, 0x1D4C3, 0x1D4C5, 0x1D505, 0x1D507, 0x1D50A, 0x1D50D, 0x1D514, 0x1D516, 0x1D51C,
    0x1D51E, 0x1D539, 0x1D53B, 0x1D53E, 0x1D540, 0x1D544, 0x1D546, 0x1D546, 0x1D54A, 0x1D550,
    0x1D552, 0x1D6A5, 0x1D6A8, 0x1D7CB, 0x1D7CE, 0x1DA8B, 0x1DA9B, 0x1DA9F, 0x1DAA1, 0x1DAAF,
    0x1DF00, 0x1DF1E, 0x1E000, 0x1E006, 0x1E008, 0x1E018, 0x1E01B, 0x1E021, 0x1E023, 0x1E024,
    0x1E026, 0x1E02A, 0x1E100, 0x1E12C, 0x1E130, 0x1E13D, 0x1E140, 0x1E149, 0x1E14E, 0x1E14F,
    0x1E290, 0x1E2AE, 0x1E2C0, 0x1E2F9, 0x1E2FF, 0x1E2FF, 0x1E7E0, 0x1E7E6, 0x1E7E8, 0x1E7EB,
    0x1E7ED, 0x1E7EE, 0x1E7F0, 0x1E7FE, 0x1E800, 0x1E8C4, 0x1E8C7, 0x1E8D6, 0x1E900, 0x1E94B,
    0x1E950, 0x1E959, 0x1E95E, 0x1E95F, 0x1EC71, 0x1ECB4, 0x1ED01, 0x1ED3D, 0x1EE00, 0x1EE03,
    0x1EE05, 0x1EE1F, 0x1EE21, 0x1EE22, 0x1EE24, 0x1EE24, 0x1EE27, 0x1EE27, 0x1EE29, 0x1EE32,
    0x1EE34, 0x1EE37, 0x1EE39, 0x1EE39, 0x1EE3B, 0x1EE3B, 0x1EE42, 0x1EE42, 0x1EE47, 0x1EE47,
    0x1EE49, 0x1EE49, 0x1EE4B, 0x1EE4B, 0x1EE4D, 0x1EE4F, 0x1EE51, 0x1EE52, 0x1EE54, 0x1EE54,
    0x1EE57, 0x1EE57, 0x1EE59, 0x1EE59, 0x1EE5B, 0x1EE5B, 0x1EE5D, 0x1EE5D, 0x1EE5F, 0x1EE5F,
    0x1EE61, 0x1EE62, 0x1EE64, 0x1EE64, 0x1EE67, 0x1EE6A, 0x1EE6C, 0x1EE72, 0x1EE74, 0x1EE77,
    0x1EE79, 0x1EE7C, 0x1EE7E, 0x1EE7E, 0x1EE80, 0x1EE89, 0x1EE8B, 0x1EE9B, 0x1EEA1, 0x1EEA3,
    0x1EEA5, 0x1EEA9, 0x1EEAB, 0x1EEBB, 0x1EEF0, 0x1EEF1, 0x1F000, 0x1F02B, 0x1F030, 0x1F093,
    0x1F0A0, 0x1F0AE, 0x1F0B1, 0x1F0BF, 0x1F0C1, 0x1F0CF, 0x1F0D1, 0x1F0F5, 0x1F100, 0x1F1AD,
    0x1F1E6, 0x1F202, 0x1F210, 0x1F23B, 0x1F240, 0x1F248, 0x1F250, 0x1F251, 0x1F260, 0x1F265,
    0x1F300, 0x1F6D7, 0x1F6DD, 0x1F6EC, 0x1F6F0, 0x1F6FC, 0x1F700, 0x1F773, 0x1F780, 0x1F7D8,
    0x1F7E0, 0x1F7EB, 0x1F7F0, 0x1F7F0, 0x1F800, 0x1F80B, 0x1F810, 0x1F847, 0x1F850, 0x1F859,
    0x1F860, 0x1F887, 0x1F890, 0x1F8AD, 0x1F8B0, 0x1F8B1, 0x1F900, 0x1FA53, 0x1FA60, 0x1FA6D,
    0x1FA70, 0x1FA74, 0x1FA78, 0x1FA7C, 0x1FA80, 0x1FA86, 0x1FA90, 0x1FAAC, 0x1FAB0, 0x1FABA,
    0x1FAC0, 0x1FAC5, 0x1FAD0, 0x1FAD9, 0x1FAE0, 0x1FAE7, 0x1FAF0, 0x1FAF6, 0x1FB00, 0x1FB92,
    0x1FB94, 0x1FBCA, 0x1FBF0, 0x1FBF9, 0x20000, 0x2A6DF, 0x2A700, 0x2B738, 0x2B740, 0x2B81D,
    0x2B820, 0x2CEA1, 0x2CEB0, 0x2EBE0, 0x2F800, 0x2FA1D, 0x30000, 0x3134A, 0xE0100, 0xE01EF,
};

constexpr char kLowerHex[] = "0123456789abcdef";

// Finds r with one binary search over the flattened pairs. An odd index is a high bound, so r lies
// between it and the low bound before it; an even index is a low bound, so r falls in a gap unless
// it equals that bound. For 'A' (0x41) the search stops at 0x7E, index 1: printable. For 0x7F it
// stops at 0xA1, index 2, which is not equal: not printable.
template <typename T, size_t N>
bool InRanges(const T (&ranges)[N], uint32_t r) {
  // Index of the first bound >= r; r is printable when it lands on a low bound equal to r or
  // inside a pair.
  const T* end = ranges + N;
  // The cast loses nothing, because IsPrint sends only values below 0x10000 to the 16-bit table.
  const T* it = std::lower_bound(ranges, end, static_cast<T>(r));
  // r is above the last high bound.
  if (it == end) return false;
  size_t i = static_cast<size_t>(it - ranges);
  return (i % 2 == 1) || *it == r;
}

bool IsPrint(uint32_t r) {
  if (r < 0x10000) return InRanges(kPrint16, r);
  return InRanges(kPrint32, r);
}

// Decodes one UTF-8 sequence at the start of `s` (non-empty). Returns the width, or 0 when the
// first byte does not start a valid sequence (overlong forms, surrogates and values above
// U+10FFFF are invalid).
size_t DecodeRune(std::string_view s, uint32_t* rune) {
  // Bytes go through uint8_t because char may be signed, and values from 0x80 up would then
  // compare as negative.
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = b(0);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  // The size test comes first, so a sequence cut off by the end of `s` gives false instead of a
  // read past the end.
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // 0xC0 and 0xC1 could only encode values below 0x80, which would be overlong, so two-byte
  // sequences start at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    *rune = (uint32_t(b0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be overlong (a value under 0x800); after 0xED one
    // above 0x9F would give a surrogate (0xD800 to 0xDFFF).
    uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    // The bytes E2 82 AC pass and combine as 0x2000 + 0x80 + 0x2C = 0x20AC.
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    *rune = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After 0xF0 a second byte below 0x90 would be overlong (a value under 0x10000); after 0xF4
    // one above 0x8F would go past U+10FFFF.
    uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    *rune = (uint32_t(b0 & 0x07) << 18) | (uint32_t(b(1) & 0x3F) << 12) |
            (uint32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

// Writes exactly `digits` hex digits, highest first and with leading zeros; bits of v above them
// are dropped. With v = 0xA and 2 digits the shifts are 4 and 0, which gives "0a".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// The quoting used inside duration errors: every byte outside printable ASCII is \xNN.
std::string QuoteDurationText(std::string_view s) {
  // Works on bytes and not on code points, so the two bytes of the micro sign come out as
  // \xc2\xb5.
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + QuoteDurationText(orig));
}

// 2^63 is the magnitude of the smallest int64_t. The helpers let this value through, and
// ParseDuration turns it down at its end when the duration is not negative.
constexpr uint64_t kDurationLimit = uint64_t{1} << 63;

// Leading decimal digits of `s` as an integer; false on overflow beyond 1<<63.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  // Finding no digit is not an error: x is 0 and `s` keeps its size, which is how the caller
  // notices.
  size_t i = 0;
  *x = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Above this the multiplication alone would pass the limit. With x at 922337203685477580 the
    // product still fits, and the check after the addition then accepts a last digit of 8 but not
    // 9.
    if (*x > kDurationLimit / 10) return false;
    *x = *x * 10 + uint64_t(c - '0');
    if (*x > kDurationLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits as value/scale; digits past the precision are consumed and ignored.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  *x = 0;
  *scale = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // From the first digit that does not fit, x and scale stay frozen while the loop goes on
    // consuming digits, so that the caller finds the unit right behind them.
    if (overflow) continue;
    if (*x > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    // "25" ends with x = 25 and scale = 100, which stands for 0.25.
    uint64_t y = *x * 10 + uint64_t(c - '0');
    if (y > kDurationLimit) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s.remove_prefix(i);
}

// Stores the length of the unit in nanoseconds. Names match exactly, so "H" is not a unit, and
// `ns` is left untouched when nothing matches.
bool DurationUnit(std::string_view u, uint64_t* ns) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  for (const auto& [name, value] : kUnits) {
    if (name == u) {
      *ns = value;
      return true;
    }
  }
  return false;
}

// Writes v's last `prec` decimal digits as a fraction (".5"), dropping trailing zeros and the
// point when they are all zero, in front of `tail`; returns v / 10^prec.
// Writes the fraction of v/10^prec into buf ending before w, omitting trailing zeros (and the
// point when the fraction is zero). Returns the new start and stores v/10^prec in *rest.
size_t FormatFraction(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Stays false through the trailing zeros: v = 1500 with prec = 3 skips two zeros, writes "5"
    // and then the point in front of it, and leaves 1 in rest.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

// Writes v in decimal into buf ending before w; returns the new start.
size_t FormatDecimal(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, so its digit is written here.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Builds texts such as: strconv.ParseInt: parsing "12a": invalid syntax. The reason has to stay
// last, because IsRangeError looks at the end of the message.
Error NumError(std::string_view fn, std::string_view input, std::string_view what) {
  return Error("strconv." + std::string(fn) + ": parsing " + Quote(input) + ": " +
               std::string(what));
}

constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

// Sets bit 0x20, which lowers ASCII letters and leaves digits as they are. Other characters may
// change too ('@' becomes a backquote), so the result is only good for comparing with letters.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoreOK(std::string_view s) {
  // The kind of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    // The prefix counts as a digit, so "0x_1f" passes while "_1" does not.
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore before a point, an exponent or a sign has no digit to its right, as in "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", separates nothing.
  return saw != '_';
}

// Unsigned parse shared by ParseUint and ParseInt; `fn` and `orig` name the caller and its
// input in errors.
Result<uint64_t> ParseUnsigned(std::string_view s, int base, int bit_size, std::string_view fn,
                               std::string_view orig) {
  if (s.empty()) return NumError(fn, orig, kSyntax);
  // Remembered because base is overwritten below, and underscores are accepted only when the
  // caller passed 0.
  bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // At least one character must follow the prefix. A bare "0x" therefore falls through to the
      // octal case, where 'x' is rejected as a digit.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A leading zero alone means octal: "017" is 15 and "08" fails on its 8. For "0" no digits
        // are left, so the loop does not run and the result is 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return NumError(fn, orig, "invalid base " + std::to_string(base));
  }
  if (bit_size <= 0 || bit_size > 64) {
    return NumError(fn, orig, "invalid bit size " + std::to_string(bit_size));
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width has its own case.
  const uint64_t max_value =
      bit_size == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bit_size) - 1;
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / uint64_t(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return NumError(fn, orig, kSyntax);
    }
    // Letters were given the values 10 to 35 whatever the base, so this is where 'f' fails in base
    // 10.
    if (d >= base) return NumError(fn, orig, kSyntax);
    if (n >= cutoff) return NumError(fn, orig, kRange);
    n *= uint64_t(base);
    uint64_t n1 = n + uint64_t(d);
    // The sum can wrap even when the product did not: "18446744073709551616" reaches
    // 18446744073709551610, and adding 6 gives 0, which is below n. The second test applies the
    // narrower widths, so 256 fails for 8 bits.
    if (n1 < n || n1 > max_value) return NumError(fn, orig, kRange);
    n = n1;
  }
  // Checked on `orig`, because `s` has lost its base prefix and an underscore may stand right
  // behind that prefix.
  if (underscores && !UnderscoreOK(orig)) return NumError(fn, orig, kSyntax);
  return n;
}

// Only `s` is folded, and only for ASCII letters, so `word` has to be given in lower case.
bool HasPrefixFold(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

bool EqualFold(std::string_view s, std::string_view word) {
  return s.size() == word.size() && HasPrefixFold(s, word);
}

}  // namespace

bool HasControlCharacters(std::string_view s) {
  // The loop variable is unsigned, so the bytes of UTF-8 sequences (0x80 and up) are not mistaken
  // for values below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Cuts at each `sep` and keeps empty parts: "a,,b" gives "a", "" and "b", and an empty `s` gives
// one empty part. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    // Equals s.size() after a trailing separator; find then returns npos and substr gives an empty
    // last part.
    start = at + 1;
  }
}

// Walks the text one code point at a time and copies the printable ones as they stand, including
// those outside ASCII. Bytes that do not decode are escaped, so the result is valid UTF-8 even
// when the input is not.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    uint32_t r = 0;
    size_t width = DecodeRune(s, &r);
    // Only one byte is dropped, so decoding resumes at the very next byte and a valid character
    // behind a bad byte is kept.
    if (width == 0) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7f) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

// Reads an optional sign and then number and unit pairs, adding them up in nanoseconds as an
// unsigned magnitude; the sign is applied at the end. "1h30m" runs the loop twice: 3600000000000 +
// 1800000000000 = 5400000000000.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number accepted without a unit; "-0" and "+0" arrive here too, as their sign is
  // already removed.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return InvalidDuration(orig);
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, &v)) return InvalidDuration(orig);
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, while ".s" has neither and
    // is rejected.
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, &f, &scale);
      post = at != s.size();
    }
    if (!pre && !post) return InvalidDuration(orig);
    // The unit runs up to the next digit or point, so other text ends up in it: "1h 30m" has the
    // unit "h " with a space, which is reported as unknown.
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) ++i;
    if (i == 0) return Error("time: missing unit in duration " + QuoteDurationText(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!DurationUnit(u, &unit)) {
      return Error("time: unknown unit " + QuoteDurationText(u) + " in duration " +
                   QuoteDurationText(orig));
    }
    // Dividing the limit instead of multiplying v keeps the test itself from overflowing.
    if (v > kDurationLimit / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // "1.5h" has f = 5 and scale = 10, so 5 * (3600000000000 / 10) = 1800000000000 is added to
      // the full hour. The cast drops what is left below one nanosecond.
      v += static_cast<uint64_t>(double(f) * (double(unit) / scale));
      if (v > kDurationLimit) return InvalidDuration(orig);
    }
    d += v;
    if (d > kDurationLimit) return InvalidDuration(orig);
  }
  // A negative duration may have the magnitude 2^63, so it returns before the check below. The
  // subtraction is done unsigned because negating that value as int64_t would overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kDurationLimit - 1) return InvalidDuration(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// Fills the buffer from its end, so the pieces are written last to first: 90 seconds writes "30s"
// and then "1m" in front of it. Once a larger unit is present the smaller ones are kept even when
// zero, so one hour is "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  // Longest text: "-2562047h47m16.854775808s" (25 bytes).
  char buf[32];
  size_t w = sizeof buf;
  int64_t count = d.count();
  bool neg = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  // Unsigned negation also works for the smallest int64_t, which has no positive counterpart.
  if (neg) u = 0 - u;
  if (u < 1000000000) {
    // Without this case zero would go through the nanosecond branch and read "0ns".
    if (u == 0) return "0s";
    // The number of decimal digits between nanoseconds and the chosen unit: 1500 falls in the
    // microsecond range, takes 3 and is written as 1.5.
    int prec;
    buf[--w] = 's';
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two bytes are stored in reverse because the buffer is filled backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec, &u);
    w = FormatDecimal(buf, w, u);
  } else {
    buf[--w] = 's';
    // Splits off nine digits as the fraction of a second and leaves whole seconds in u.
    w = FormatFraction(buf, w, u, 9, &u);
    w = FormatDecimal(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatDecimal(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatDecimal(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Takes the shortest digits that read back as the same value, in scientific form, and lays them
// out as a plain decimal when the exponent is from -4 to 5. So 123456 stays "123456", while a
// million is "1e+06".
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  // sci is "[-]d[.ddd]e(+|-)XX".
  size_t e = sci.find('e');
  int exp = 0;
  // std::from_chars does not accept a leading plus, so it is stepped over; a minus is left for it
  // to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);
  std::string out;
  std::string_view mant = sci.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // digits before the decimal point
  // Positions outside the digits read as zero, which pads on both sides. 1500 has the digits "15"
  // and dp = 4, so positions 2 and 3 supply the "00".
  auto digit = [&](int i) { return i >= 0 && i < nd ? digits[size_t(i)] : '0'; };
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out += digit(i);
  } else {
    out += '0';
  }
  // For 0.00012 the digits "12" and dp = -3 give 2 + 3 = 5 places, read from positions -3 to 1 as
  // "00012".
  int prec = std::max(nd - dp, 0);
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) out += digit(dp + i);
  }
  return out;
}

// Handles the sign, the words for infinity and NaN, underscores and the 0x prefix itself, and
// gives std::from_chars only the bare number. The sign is put back at the end.
Result<double> ParseFloat(std::string_view s) {
  constexpr std::string_view kFn = "ParseFloat";
  const std::string_view orig = s;
  if (s.empty()) return NumError(kFn, orig, kSyntax);
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The sizes differ once a sign was removed, so "+nan" is not accepted here and fails on its
  // first character further down.
  if (body.size() == s.size() && EqualFold(body, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Declared at this level because `body` may point into it for the rest of the function.
  std::string clean;
  if (body.find('_') != std::string_view::npos) {
    if (!UnderscoreOK(s)) return NumError(kFn, orig, kSyntax);
    for (char c : body) {
      if (c != '_') clean += c;
    }
    body = clean;
  }
  bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x';
  std::string_view digits = hex ? body.substr(2) : body;
  auto is_digit = [&](char c) {
    return (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
  };
  // Keeps a second sign and the words that std::from_chars knows itself away from it: "--1" and
  // "-nan" stop here.
  if (digits.empty() || !(digits[0] == '.' || is_digit(digits[0]))) {
    return NumError(kFn, orig, kSyntax);
  }
  // A hexadecimal number must have a binary exponent: "0x1p4" is 16, while "0x1" is an error.
  if (hex && digits.find_first_of("pP") == std::string_view::npos) {
    return NumError(kFn, orig, kSyntax);
  }
  double value = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                             hex ? std::chars_format::hex : std::chars_format::general);
  // Tested before the range, so a number followed by other characters is a syntax error even when
  // it is also too large.
  if (res.ec == std::errc::invalid_argument || res.ptr != digits.data() + digits.size()) {
    return NumError(kFn, orig, kSyntax);
  }
  if (res.ec == std::errc::result_out_of_range) {
    // Tells overflow (an error) from underflow (rounds to zero or a subnormal, as expected).
    std::string copy(body);
    // The copy supplies the terminating zero that strtod needs, and it is made from `body` because
    // strtod wants the 0x prefix.
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) {
      return NumError(kFn, orig, kRange);
    }
  }
  return neg ? -value : value;
}

// Only these spellings match; "tRUE" and "yes" are syntax errors.
Result<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : kTrue) {
    if (s == w) return true;
  }
  for (auto w : kFalse) {
    if (s == w) return false;
  }
  return NumError("ParseBool", s, kSyntax);
}

// No sign is removed here, so "+1" and "-1" fail as bad syntax.
Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  return ParseUnsigned(s, base, bit_size, "ParseUint", s);
}

// Parses the magnitude without its sign and then holds it against the signed range; errors quote
// the whole input, sign included.
Result<int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  constexpr std::string_view kFn = "ParseInt";
  if (s.empty()) return NumError(kFn, s, kSyntax);
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto un = ParseUnsigned(body, base, bit_size, kFn, s);
  // Has to come before the shift below: a bad bit size returns here, so bit_size is from 1 to 64
  // afterwards.
  if (!un.ok() && !IsRangeError(un.error())) return un.error();
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (!un.ok()) return NumError(kFn, s, kRange);
  // The negative side reaches one further. For 8 bits cutoff is 128: "127" and "-128" fit, "128"
  // and "-129" do not.
  if (!neg && *un >= cutoff) return NumError(kFn, s, kRange);
  if (neg && *un > cutoff) return NumError(kFn, s, kRange);
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

std::string FormatInt(int64_t v) { return std::to_string(v); }
std::string FormatUint(uint64_t v) { return std::to_string(v); }

bool IsRangeError(const Error& e) {
  const std::string& m = e.message();
  // The size test keeps the subtraction from wrapping when a message is shorter than kRange.
  return !e.ok() && m.size() >= kRange.size() &&
         std::string_view(m).substr(m.size() - kRange.size()) == kRange;
}

}  // namespace qn
