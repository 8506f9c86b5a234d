// Names the attribute and class imports both use.
#pragma once

namespace schemaimport_detail {

inline constexpr int kNoSuchAttribute = -603;
// The pseudo-classes of a rule list: no class, and any class.
inline const unsigned short kNothing[] = {'[', 'N', 'o', 't', 'h', 'i', 'n', 'g', ']', 0};
inline const unsigned short kAnything[] = {'[', 'A', 'n', 'y', 't', 'h', 'i', 'n', 'g', ']', 0};

}  // namespace schemaimport_detail
