# clang 16 instantiates the C++20 constexpr members of std::vector as soon as they are named, and
# two headers name them while their element type is still incomplete (GCC waits). The fuzz build
# reads patched copies of them, with those members defined once the type is complete; a header
# that no longer matches stops the configure step so that this file is brought up to date. In the
# texts below, @SC@ stands for a semicolon.

function(fuzz_patch_header relative)
  set(source ${root}/${relative})
  set(dest ${CMAKE_BINARY_DIR}/clang_headers/${relative})
  file(READ ${source} text)
  list(LENGTH ARGN count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARGN ${i} from)
    list(GET ARGN ${j} to)
    # Semicolons would split the list: the arguments carry them as @SC@.
    string(REPLACE "@SC@" ";" from "${from}")
    string(REPLACE "@SC@" ";" to "${to}")
    string(FIND "${text}" "${from}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "fuzz: ${relative} changed; update fuzz/clang_headers.cmake (missing: ${from})")
    endif()
    string(REPLACE "${from}" "${to}" text "${text}")
  endforeach()
  file(WRITE ${dest}.new "${text}")
  configure_file(${dest}.new ${dest} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

fuzz_patch_header(base/json/value.hpp
  "  std::size_t size() const { return members_.size()@SC@ }" "  std::size_t size() const@SC@"
  "  bool empty() const { return members_.empty()@SC@ }" "  bool empty() const@SC@"
  "  iterator begin() { return members_.begin()@SC@ }" "  iterator begin()@SC@"
  "  iterator end() { return members_.end()@SC@ }" "  iterator end()@SC@"
  "  const_iterator begin() const { return members_.begin()@SC@ }" "  const_iterator begin() const@SC@"
  "  const_iterator end() const { return members_.end()@SC@ }" "  const_iterator end() const@SC@"
  "  void reserve(std::size_t n) { members_.reserve(n)@SC@ }" "  void reserve(std::size_t n)@SC@"
  "inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_@SC@ }"
  "inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_@SC@ }
inline std::size_t Object::size() const { return members_.size()@SC@ }
inline bool Object::empty() const { return members_.empty()@SC@ }
inline Object::iterator Object::begin() { return members_.begin()@SC@ }
inline Object::iterator Object::end() { return members_.end()@SC@ }
inline Object::const_iterator Object::begin() const { return members_.begin()@SC@ }
inline Object::const_iterator Object::end() const { return members_.end()@SC@ }
inline void Object::reserve(std::size_t n) { members_.reserve(n)@SC@ }")

fuzz_patch_header(runner/protocol/json_text.hpp
  "  std::string describe() const@SC@
}@SC@"
  "  std::string describe() const@SC@

  Node()@SC@
  Node(const Node&)@SC@
  Node(Node&&) noexcept@SC@
  Node& operator=(const Node&)@SC@
  Node& operator=(Node&&) noexcept@SC@
  ~Node()@SC@
}@SC@

inline Node::Node() = default@SC@
inline Node::Node(const Node&) = default@SC@
inline Node::Node(Node&&) noexcept = default@SC@
inline Node& Node::operator=(const Node&) = default@SC@
inline Node& Node::operator=(Node&&) noexcept = default@SC@
inline Node::~Node() = default@SC@")

include_directories(BEFORE ${CMAKE_BINARY_DIR}/clang_headers)
