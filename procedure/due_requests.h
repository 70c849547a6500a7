// The requests of a pipelined walk whose answers are still due, oldest
// first, in a ring of fixed size: a few bytes of bookkeeping per request,
// whatever the size of the messages.
#ifndef MAILQUARRY_PROCEDURE_DUE_REQUESTS_H
#define MAILQUARRY_PROCEDURE_DUE_REQUESTS_H

#include <cstdint>

template <typename Kind, int Capacity>
class CDueRequests {
 public:
  struct Due {
    Kind kind;
    int32_t number;
  };

  bool Empty() const { return m_count == 0; }
  // The walk never has more than Capacity requests due.
  void Push(Kind kind, int32_t number) {
    m_ring[(m_first + m_count) % Capacity] = Due{kind, number};
    ++m_count;
  }
  Due Pop() {
    const Due oldest = m_ring[m_first];
    m_first = (m_first + 1) % Capacity;
    --m_count;
    return oldest;
  }

 private:
  Due m_ring[Capacity];
  int m_first = 0;
  int m_count = 0;
};

#endif
