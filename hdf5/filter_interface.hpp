// The few items of HDF5's filter-plugin interface the plugin uses, declared
// here as HDF5 1.10 and later define them (the interface every plugin is
// built against, stable across those releases), so that the plugin builds
// wherever the codec does, HDF5's headers or not. It links no HDF5 either:
// it finds the library that loads it at run time. Where HDF5's headers are
// installed, tests/cpp/hdf5_interface_test.cpp holds these to them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvarine::hdf5 {

using hid_t = std::int64_t;
using herr_t = int;
using htri_t = int;
using hsize_t = unsigned long long;
using hbool_t = bool;
using H5Z_filter_t = int;

// Only the members the plugin compares with; the values are HDF5's. (The
// constants HDF5 defines as macros take names of their own.)
enum H5T_class_t : int { H5T_NO_CLASS = -1, H5T_INTEGER = 0, H5T_FLOAT = 1 };
enum H5T_sign_t : int { H5T_SGN_ERROR = -1, H5T_SGN_NONE = 0, H5T_SGN_2 = 1 };
enum H5PL_type_t : int { H5PL_TYPE_ERROR = -1, H5PL_TYPE_FILTER = 0 };

inline constexpr int kMaxRank = 32;             // H5S_MAX_RANK
inline constexpr unsigned kFlagReverse = 0x0100;  // H5Z_FLAG_REVERSE
inline constexpr int kClassVersion = 1;         // H5Z_CLASS_T_VERS

using H5Z_can_apply_func_t = htri_t (*)(hid_t dcpl, hid_t type, hid_t space);
using H5Z_set_local_func_t = herr_t (*)(hid_t dcpl, hid_t type, hid_t space);
using H5Z_func_t = std::size_t (*)(unsigned flags, std::size_t cd_nelmts, const unsigned cd_values[],
                                   std::size_t nbytes, std::size_t* buf_size, void** buf);

struct H5Z_class2_t {
  int version;
  H5Z_filter_t id;
  unsigned encoder_present;
  unsigned decoder_present;
  const char* name;
  H5Z_can_apply_func_t can_apply;
  H5Z_set_local_func_t set_local;
  H5Z_func_t filter;
};

}  // namespace tolvarine::hdf5
