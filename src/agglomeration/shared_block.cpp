// The library's only storage: three doubles shared by the VVV agglomeration and its group term.
// Zero-initialized at load; hcvvv_ fills it at the start of every call with two or more groups.
#include "frame/entry_points.h"

extern "C" {
VvvBlock vvvzel_ = {0.0, 0.0, 0.0};
}
