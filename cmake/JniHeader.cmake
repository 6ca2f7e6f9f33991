# jni.h and jni_md.h, which are all the library needs of a JDK: the virtual
# machine that loads it brings the rest, so no libjvm and no Java runtime.
# Looked for under JAVA_HOME, then in the JDK that the real path of javac
# lies in (Debian's alternatives link /usr/bin/javac into it), then in
# Debian's JDK folders.
set(jdk_hints)
if(JAVA_HOME)
  list(APPEND jdk_hints ${JAVA_HOME})
endif()
if(DEFINED ENV{JAVA_HOME})
  list(APPEND jdk_hints $ENV{JAVA_HOME})
endif()
find_program(TARQ_JAVAC_PROGRAM javac)
if(TARQ_JAVAC_PROGRAM)
  file(REAL_PATH "${TARQ_JAVAC_PROGRAM}" javac_real)
  cmake_path(GET javac_real PARENT_PATH jdk_bin)
  cmake_path(GET jdk_bin PARENT_PATH jdk_home)
  list(APPEND jdk_hints ${jdk_home})
endif()
file(GLOB debian_jdks LIST_DIRECTORIES true /usr/lib/jvm/*)
list(APPEND jdk_hints ${debian_jdks})

find_path(TARQ_JNI_INCLUDE_DIR jni.h HINTS ${jdk_hints} PATH_SUFFIXES include NO_DEFAULT_PATH)
if(NOT TARQ_JNI_INCLUDE_DIR)
  message(FATAL_ERROR "jni.h not found under ${jdk_hints}: install a JDK (Debian: openjdk-17-jdk-headless) "
                      "or set JAVA_HOME, or TARQ_JNI_INCLUDE_DIR to the folder that holds jni.h")
endif()
find_path(TARQ_JNI_MD_INCLUDE_DIR jni_md.h HINTS ${TARQ_JNI_INCLUDE_DIR} PATH_SUFFIXES linux NO_DEFAULT_PATH)
if(NOT TARQ_JNI_MD_INCLUDE_DIR)
  message(FATAL_ERROR "jni_md.h not found beside ${TARQ_JNI_INCLUDE_DIR}/jni.h")
endif()
set(TARQ_JNI_INCLUDE_DIRS ${TARQ_JNI_INCLUDE_DIR} ${TARQ_JNI_MD_INCLUDE_DIR})
