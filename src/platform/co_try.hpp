/*
 * Early returns for coroutines: each macro evaluates its expression once into a local, and on
 * failure moves the error into co_return, so the coroutine's result must be constructible from
 * std::unexpected.
 */
#pragma once
// ORVU_TRY and ORVU_CHECK for coroutines (co_return instead of return).
#include "platform/error.hpp"

// Expands to several statements, so it needs a braced block, never a bare if body.
#define ORVU_CO_TRY_IMPL(tmp, decl, expr)                       \
  auto tmp = (expr);                                            \
  if (!tmp) co_return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
// ORVU_CO_TRY(auto x, co_await f());
#define ORVU_CO_TRY(decl, expr) ORVU_CO_TRY_IMPL(ORVU_CONCAT(orvu_co_try_, __LINE__), decl, expr)
#define ORVU_CO_CHECK(expr)                                                        \
  do {                                                                             \
    auto orvu_co_check_r = (expr);                                                 \
    if (!orvu_co_check_r) co_return std::unexpected(std::move(orvu_co_check_r).error()); \
  } while (0)
