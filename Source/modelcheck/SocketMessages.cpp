/*
 * Sends and receives one fixed-size packet (a tag byte and a 32-bit value) per message, with at
 * most one descriptor carried as SCM_RIGHTS ancillary data. The packet's bytes, padding included,
 * go over the socket as they are, so both ends must share this layout. A send counts only if the
 * whole packet went out. A receive takes the descriptor before checking the length, so one that
 * came with a short or failed message is closed rather than leaked.
 */
#include "modelcheck/SocketMessages.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
    struct Packet
    {
        char tag;
        int32_t value;
    };
} // namespace

bool SocketMessages::send (int socket, char tag, int32_t value, int descriptor)
{
    Packet packet { tag, value };
    iovec part { &packet, sizeof (packet) };

    // Room for exactly one int. It is aligned for cmsghdr because the CMSG macros read and write
    // headers in place.
    alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int))] {};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;

    // With no descriptor, msg_control stays null and the message carries no ancillary data at all.
    if (descriptor >= 0)
    {
        message.msg_control = control;
        message.msg_controllen = sizeof (control);
        auto* header = CMSG_FIRSTHDR (&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN (sizeof (int));
        std::memcpy (CMSG_DATA (header), &descriptor, sizeof (int));
    }

    for (;;)
    {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Any result
        // other than the full packet size is a failure; only EINTR is retried.
        const auto sent = ::sendmsg (socket, &message, MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t> (sizeof (packet)))
            return true;
        if (sent < 0 && errno == EINTR)
            continue;
        return false;
    }
}

bool SocketMessages::receive (int socket, char& tag, int32_t* value, int* descriptor)
{
    if (descriptor != nullptr)
        *descriptor = -1;

    Packet packet {};
    iovec part { &packet, sizeof (packet) };
    alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int))] {};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof (control);

    ssize_t got = -1;
    // MSG_CMSG_CLOEXEC marks a received descriptor close-on-exec from the moment it arrives.
    do
        got = ::recvmsg (socket, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);

    int received = -1;
    // This runs even when recvmsg failed or returned 0 at end of stream, so that a descriptor is
    // never left open unowned.
    for (auto* header = CMSG_FIRSTHDR (&message); header != nullptr; header = CMSG_NXTHDR (&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS && header->cmsg_len >= CMSG_LEN (sizeof (int)))
            std::memcpy (&received, CMSG_DATA (header), sizeof (int));

    // End of stream (0) and a short message both fail here, the same as an error.
    if (got != static_cast<ssize_t> (sizeof (packet)))
    {
        if (received >= 0)
            ::close (received);
        return false;
    }

    tag = packet.tag;
    if (value != nullptr)
        *value = packet.value;
    if (descriptor != nullptr)
        *descriptor = received;
    else if (received >= 0)
        ::close (received);
    return true;
}
