// The updater: finding a signed newer version and installing it.
#pragma once

#include "core/update/check.hpp"
#include "core/update/error.hpp"
#include "core/update/http.hpp"
#include "core/update/install.hpp"
