// The names the server's socket code uses for Asio and Beast, stated once. Only the files that touch
// sockets include this (the core, the HTTP connection, the peer session): the message queue, the outbox,
// the hub and connection tracking know nothing of Beast.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quendle::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

using Strand = net::strand<net::io_context::executor_type>;
// A connection's socket and timers name its context's executor type: smaller than a type-erased one, in
// each of them and in every pending operation's handler.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor>;

}  // namespace quendle::detail
