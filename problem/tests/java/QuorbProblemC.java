// The host's class, as the test's stand-in for it: the seven native methods
// of tarq-srv, as instance methods, loaded from the library named by the
// system property tarq.srv.
public class QuorbProblemC {
    static {
        System.load(System.getProperty("tarq.srv"));
    }

    public native void initialize(String taskArguments);

    public native long getFirstPortionNumber();

    public native long getLastPortionNumber();

    public native boolean isFinished();

    public native String getPortionString(long portionNumber);

    public native double getPortionSizeGigaflop();

    public native void addAnswerString(long portionNumber, String answer);
}
