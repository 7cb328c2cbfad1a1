// Asio and Beast are compiled here once instead of in every file that uses
// them (BOOST_ASIO_SEPARATE_COMPILATION, BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
// Boost.JSON, header-only in 1.81 through its source include.
#include <boost/json/src.hpp>
