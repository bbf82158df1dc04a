// The plugin's own declarations of HDF5's filter interface are HDF5's: the
// same types, values and structure layout as the installed headers. (Built
// only where those headers are installed; the plugin itself never needs them.)
#include <gtest/gtest.h>

#include <H5PLextern.h>
#include <hdf5.h>

#include <cstddef>
#include <type_traits>

#include "hdf5/filter_interface.hpp"

namespace {

namespace ours = tolvarine::hdf5;

// These must be the very same types, since they appear in the callback signatures compared further
// down, and a function pointer type matches only if its parameter and return types do.
static_assert(std::is_same_v<ours::hid_t, ::hid_t> && std::is_same_v<ours::herr_t, ::herr_t> &&
              std::is_same_v<ours::htri_t, ::htri_t> && std::is_same_v<ours::hsize_t, ::hsize_t> &&
              std::is_same_v<ours::H5Z_filter_t, ::H5Z_filter_t>);
// Only the width is compared here, so the two may be different types as long as a value takes the
// same room.
static_assert(sizeof(ours::hbool_t) == sizeof(::hbool_t));
// Enums declared in two places are distinct types even when they list the same names, so the size
// is checked here and the enumerators' values in the test below.
static_assert(sizeof(ours::H5T_class_t) == sizeof(::H5T_class_t) && sizeof(ours::H5T_sign_t) == sizeof(::H5T_sign_t) &&
              sizeof(ours::H5PL_type_t) == sizeof(::H5PL_type_t));
// HDF5 reads the plugin's class record through its own declaration: a field at another offset
// would be taken for something else.
static_assert(sizeof(ours::H5Z_class2_t) == sizeof(::H5Z_class2_t) &&
              offsetof(ours::H5Z_class2_t, id) == offsetof(::H5Z_class2_t, id) &&
              offsetof(ours::H5Z_class2_t, name) == offsetof(::H5Z_class2_t, name) &&
              offsetof(ours::H5Z_class2_t, set_local) == offsetof(::H5Z_class2_t, set_local) &&
              offsetof(ours::H5Z_class2_t, filter) == offsetof(::H5Z_class2_t, filter));
static_assert(std::is_same_v<ours::H5Z_func_t, ::H5Z_func_t> &&
              std::is_same_v<ours::H5Z_set_local_func_t, ::H5Z_set_local_func_t> &&
              std::is_same_v<ours::H5Z_can_apply_func_t, ::H5Z_can_apply_func_t>);

// The casts to int let enumerators of two different enum types be compared by value.
TEST(Hdf5Interface, TheValuesThePluginComparesWithAreHdf5s) {
  EXPECT_EQ(static_cast<int>(ours::H5T_INTEGER), static_cast<int>(::H5T_INTEGER));
  EXPECT_EQ(static_cast<int>(ours::H5T_FLOAT), static_cast<int>(::H5T_FLOAT));
  EXPECT_EQ(static_cast<int>(ours::H5T_SGN_NONE), static_cast<int>(::H5T_SGN_NONE));
  EXPECT_EQ(static_cast<int>(ours::H5T_SGN_2), static_cast<int>(::H5T_SGN_2));
  EXPECT_EQ(static_cast<int>(ours::H5PL_TYPE_FILTER), static_cast<int>(::H5PL_TYPE_FILTER));
  EXPECT_EQ(ours::kMaxRank, H5S_MAX_RANK);
  EXPECT_EQ(ours::kFlagReverse, static_cast<unsigned>(H5Z_FLAG_REVERSE));
  EXPECT_EQ(ours::kClassVersion, H5Z_CLASS_T_VERS);
}

}  // namespace
