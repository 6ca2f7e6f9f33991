# The JDK without JAVA_HOME: found from the real path of javac, which
# Debian's alternatives link from /usr/bin into the JDK's bin folder.
if(NOT DEFINED ENV{JAVA_HOME} AND NOT JAVA_HOME)
  find_program(TARQ_JAVAC_PROGRAM javac)
  if(TARQ_JAVAC_PROGRAM)
    file(REAL_PATH "${TARQ_JAVAC_PROGRAM}" javac_real)
    get_filename_component(jdk_bin "${javac_real}" DIRECTORY)
    get_filename_component(JAVA_HOME "${jdk_bin}" DIRECTORY)
    set(JAVA_HOME "${JAVA_HOME}" CACHE PATH "The JDK that builds the Java binding")
  endif()
endif()
find_package(JNI REQUIRED)
find_package(Java REQUIRED COMPONENTS Development Runtime)
