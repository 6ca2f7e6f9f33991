// The native methods of the host's Java class QuorbProblemC: each converts
// Java values and calls the plain entry point.
#include <jni.h>

#include <cstdint>

#include "srv.h"

namespace {

// Java portion numbers are 64-bit; the library's are their low 32 bits.
int low_32_bits(jlong portion_number) {
  return static_cast<int32_t>(static_cast<uint32_t>(portion_number));
}

// The bytes of a Java string for the length of one call. Empty when the
// host passed null (a NullPointerException is then pending) or the virtual
// machine could not give the bytes (its OutOfMemoryError is pending).
class StringBytes {
 public:
  StringBytes(JNIEnv* env, jstring string, const char* what) : env_(env), string_(string) {
    if (string == nullptr) {
      jclass npe = env->FindClass("java/lang/NullPointerException");
      if (npe != nullptr) env->ThrowNew(npe, what);
      return;
    }
    bytes_ = env->GetStringUTFChars(string, nullptr);
  }
  ~StringBytes() {
    if (bytes_ != nullptr) env_->ReleaseStringUTFChars(string_, bytes_);
  }
  StringBytes(const StringBytes&) = delete;
  StringBytes& operator=(const StringBytes&) = delete;
  const char* get() const { return bytes_; }

 private:
  JNIEnv* env_;
  jstring string_;
  const char* bytes_ = nullptr;
};

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_QuorbProblemC_initialize(JNIEnv* env, jobject, jstring task_text) {
  StringBytes text(env, task_text, "tarq: the task argument text is null");
  if (text.get() != nullptr) initialize(text.get());
}

JNIEXPORT jlong JNICALL Java_QuorbProblemC_getFirstPortionNumber(JNIEnv*, jobject) {
  return getFirstPortionNumber();
}

JNIEXPORT jlong JNICALL Java_QuorbProblemC_getLastPortionNumber(JNIEnv*, jobject) {
  return getLastPortionNumber();
}

JNIEXPORT jboolean JNICALL Java_QuorbProblemC_isFinished(JNIEnv*, jobject) {
  return isFinished() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_QuorbProblemC_getPortionString(JNIEnv* env, jobject, jlong portion_number) {
  char text[tarq::kPortionTextCapacity];
  write_current_portion_text(low_32_bits(portion_number), text);
  return env->NewStringUTF(text);  // null, with OutOfMemoryError pending, goes back as it is
}

JNIEXPORT jdouble JNICALL Java_QuorbProblemC_getPortionSizeGigaflop(JNIEnv*, jobject) {
  return getPortionSizeGigaflop();
}

JNIEXPORT void JNICALL Java_QuorbProblemC_addAnswerString(JNIEnv* env, jobject, jlong portion_number,
                                                          jstring answer_text) {
  StringBytes text(env, answer_text, "tarq: the answer text is null");
  if (text.get() != nullptr) addPortion(low_32_bits(portion_number), text.get());
}

}  // extern "C"
