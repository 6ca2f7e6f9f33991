import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;

// Drives tarq-srv through QuorbProblemC from a real JVM. Each scenario runs
// twice: "BindingTest NAME" checks, from outside, what a child JVM started as
// "BindingTest --host NAME" in a fresh working directory prints, writes and
// exits with; the child is the host, with the library's module state at zero.
public final class BindingTest {
    static final int THREADS = 8;
    static final int ANSWERS = 200;

    public static void main(String[] args) throws Exception {
        if (args.length == 2 && args[0].equals("--host")) {
            host(args[1], new QuorbProblemC());
            return;
        }
        check(args[0]);
        System.out.println("ok " + args[0]);
    }

    // ---- inside the child JVM: the host's calls, and a transcript of what they gave

    static void host(String scenario, QuorbProblemC p) throws Exception {
        switch (scenario) {
            case "numbers" -> {
                say("before.first", p.getFirstPortionNumber());
                say("before.last", p.getLastPortionNumber());
                say("before.finished", p.isFinished());
                say("before.cost", p.getPortionSizeGigaflop());
                say("before.portion5", p.getPortionString(5));
                p.initialize("0 1 0 1 0 1 0.1 5");
                say("first", p.getFirstPortionNumber());
                say("last", p.getLastPortionNumber());
                say("finished", p.isFinished());
                say("cost", p.getPortionSizeGigaflop());
                for (long n : new long[] {3, 5, (1L << 32) + 5, 1L << 31, 0, -3, 9})
                    say("portion" + n, p.getPortionString(n));
            }
            case "negative-count" -> {
                p.initialize("2 0 0 1 0 1 1 1");
                say("last", p.getLastPortionNumber());
            }
            case "answers" -> {
                p.initialize("0 1 0 1 0 1 0.1 5");
                p.addAnswerString(1, "");
                say("created", Files.exists(resultFile()));
                p.addAnswerString(2, "100% %d %s \\n\n");
                p.addAnswerString(2, "100% %d %s \\n\n");
                p.addAnswerString((1L << 32) + 7, "last\n");
            }
            case "threads" -> {
                List<Thread> threads = new ArrayList<>();
                for (int t = 0; t < THREADS; t++) {
                    final int writer = t;
                    Thread thread = new Thread(() -> {
                        for (int i = 0; i < ANSWERS; i++) p.addAnswerString(i, answerOf(writer, i));
                    });
                    threads.add(thread);
                    thread.start();
                }
                for (Thread t : threads) t.join();
                say("done", true);
            }
            case "portion-threads" -> {
                p.initialize("-2 2 -3 3 0 1.5 0.05 16");
                final int[] wrong = new int[THREADS];
                List<Thread> threads = new ArrayList<>();
                for (int t = 0; t < THREADS; t++) {
                    final int id = t;
                    Thread thread = new Thread(() -> {
                        for (int i = 0; i < 5000; i++) {
                            long n = id * 100000L + i;
                            String expected = "-2.000000 2.000000 -3.000000 3.000000 0.000000 1.500000 0.050000 16 5 8 2 "
                                    + n + "\n";
                            if (!p.getPortionString(n).equals(expected)) wrong[id]++;
                        }
                    });
                    threads.add(thread);
                    thread.start();
                }
                for (Thread t : threads) t.join();
                int sum = 0;
                for (int w : wrong) sum += w;
                say("wrong", sum);
            }
            case "whole-task" -> {
                p.initialize("0 1 -1 1 0 1 0.5 2");
                for (long n = p.getFirstPortionNumber(); n <= p.getLastPortionNumber(); n++) {
                    Process worker = new ProcessBuilder(System.getProperty("tarq.cli")).start();
                    worker.getOutputStream().write(p.getPortionString(n).getBytes(StandardCharsets.US_ASCII));
                    worker.getOutputStream().close();
                    String answer = new String(worker.getInputStream().readAllBytes(), StandardCharsets.US_ASCII);
                    if (worker.waitFor() != 0) throw new AssertionError("worker failed on portion " + n);
                    p.addAnswerString(n, answer);
                }
                say("finished", p.isFinished());
            }
            case "second-initialize" -> {
                p.initialize("0 1 0 1 0 1 0.1 5");
                p.addAnswerString(1, "0 0 0.5\n");
                say("exists", Files.exists(resultFile()));
                p.initialize("0 1 -1 1 0 1 0.5 2");
                say("exists.after", Files.exists(resultFile()));
                say("last", p.getLastPortionNumber());
            }
            case "null-strings" -> {
                try {
                    p.initialize(null);
                    say("initialize", "returned");
                } catch (NullPointerException e) {
                    say("initialize", e.getMessage());
                }
                try {
                    p.addAnswerString(1, null);
                    say("add", "returned");
                } catch (NullPointerException e) {
                    say("add", e.getMessage());
                }
                say("last", p.getLastPortionNumber());
                say("created", Files.exists(resultFile()));
            }
            case "refused" -> p.initialize("0 1 0 1 0 1 0.1");
            case "missing-result-directory" -> {
                p.initialize("0 1 0 1 0 1 0.1 5");
                p.addAnswerString(1, "0 0 0.5\n");
            }
            default -> throw new IllegalArgumentException("no scenario " + scenario);
        }
    }

    static void say(String key, Object value) {
        System.out.println("=" + key + "=" + escaped(String.valueOf(value)));
    }

    // One transcript line per value, the value's own newlines made visible.
    static String escaped(String text) {
        return text.replace("\\", "\\\\").replace("\n", "\\n");
    }

    static Path resultFile() {
        return Path.of("../tasks/tarq/result.dat");
    }

    static String answerOf(int writer, int index) {
        StringBuilder b = new StringBuilder();
        int lines = 1 + (writer * 7 + index * 13) % 400;
        for (int i = 0; i < lines; i++) b.append(writer).append(' ').append(index).append(' ').append(i).append('\n');
        return b.toString();
    }

    // ---- outside: start the host, then check

    record Host(int exit, String out, String err, Map<String, String> said, List<String> console, Path root,
                Path result) {
        String get(String key) {
            if (!said.containsKey(key)) throw new AssertionError("the host did not say " + key + "; it printed:\n" + out + err);
            return said.get(key);
        }
        // A value that was a text, compared with its escaped form.
        void expectText(String key, String expected, String what) {
            expect(get(key), escaped(expected), what);
        }
        String resultText() throws IOException {
            return Files.readString(result, StandardCharsets.US_ASCII);
        }
    }

    static Host runHost(String scenario, boolean withResultDirectory) throws Exception {
        Path root = Files.createTempDirectory("tarq-java-");
        Path work = Files.createDirectories(root.resolve("host"));
        if (withResultDirectory) Files.createDirectories(root.resolve("tasks/tarq"));
        Path java = Path.of(System.getProperty("java.home"), "bin", "java");
        Process child = new ProcessBuilder(java.toString(), "-cp", System.getProperty("java.class.path"),
                "-Dtarq.srv=" + System.getProperty("tarq.srv"), "-Dtarq.cli=" + System.getProperty("tarq.cli"),
                "BindingTest", "--host", scenario).directory(work.toFile()).start();
        child.getOutputStream().close();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        Thread drain = new Thread(() -> copy(child.getErrorStream(), err));
        drain.start();
        String out = new String(child.getInputStream().readAllBytes(), StandardCharsets.US_ASCII);
        int exit = child.waitFor();
        drain.join();
        Map<String, String> said = new HashMap<>();
        List<String> console = new ArrayList<>();
        // Whole lines only: the library's console lines arrive when its stdout buffer is flushed.
        for (String line : out.split("\n")) {
            if (line.startsWith("=")) {
                int eq = line.indexOf('=', 1);
                said.put(line.substring(1, eq), line.substring(eq + 1));
            } else if (line.startsWith("tarq> ")) {
                console.add(line);
            }
        }
        return new Host(exit, out, err.toString(StandardCharsets.US_ASCII), said, console, root,
                root.resolve("tasks/tarq/result.dat"));
    }

    static void copy(InputStream in, ByteArrayOutputStream to) {
        try {
            in.transferTo(to);
        } catch (IOException e) {
            throw new RuntimeException(e);
        }
    }

    static void expect(Object actual, Object expected, String what) {
        if (!expected.equals(actual))
            throw new AssertionError(what + ": expected <" + expected + "> but got <" + actual + ">");
    }

    static void expectSuccess(Host h) {
        expect(h.exit, 0, "exit status; stderr:\n" + h.err);
        expect(h.err, "", "stderr");
    }

    static void check(String scenario) throws Exception {
        Host h = runHost(scenario, !scenario.equals("missing-result-directory"));
        try {
            check(scenario, h);
        } finally {
            deleteTree(h.root);
        }
    }

    static void deleteTree(Path root) throws IOException {
        try (Stream<Path> paths = Files.walk(root)) {
            for (Path p : paths.sorted(Comparator.reverseOrder()).toList()) Files.delete(p);
        }
    }

    static void check(String scenario, Host h) throws Exception {
        String text5 = "0.000000 1.000000 0.000000 1.000000 0.000000 1.000000 0.100000 5 2 2 2 5\n";
        switch (scenario) {
            case "numbers" -> {
                expectSuccess(h);
                expect(h.get("before.first"), "1", "first number before set-up");
                expect(h.get("before.last"), "0", "last number before set-up");
                expect(h.get("before.finished"), "false", "isFinished before set-up");
                expect(h.get("before.cost"), "0.0", "cost before set-up");
                h.expectText("before.portion5",
                        "0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 0 0 0 0 5\n", "text before set-up");
                expect(h.get("first"), "1", "first number");
                expect(h.get("last"), "8", "last number");
                expect(h.get("finished"), "false", "isFinished");
                expect(h.get("cost"), String.valueOf(125 / 1e6), "cost estimate");
                h.expectText("portion3", text5.replace(" 5\n", " 3\n"), "text of 3");
                h.expectText("portion5", text5, "text of 5");
                h.expectText("portion" + ((1L << 32) + 5), text5, "text of 2^32 + 5");
                h.expectText("portion" + (1L << 31), text5.replace(" 5\n", " -2147483648\n"), "text of 2^31");
                h.expectText("portion0", text5.replace(" 5\n", " 0\n"), "text of 0");
                h.expectText("portion-3", text5.replace(" 5\n", " -3\n"), "text of -3");
                h.expectText("portion9", text5.replace(" 5\n", " 9\n"), "text past the last");
                expect(h.console, List.of("tarq> portion size (number of function calls): 125",
                        "tarq> number of portions: 8"), "console lines");
            }
            case "negative-count" -> {
                expectSuccess(h);
                expect(h.get("last"), "-1", "a count of -1 widened with its sign");
            }
            case "answers" -> {
                expectSuccess(h);
                expect(h.get("created"), "true", "an empty answer creates the result file");
                expect(h.resultText(), "100% %d %s \\n\n100% %d %s \\n\nlast\n", "result file");
            }
            case "threads" -> {
                expectSuccess(h);
                expectEveryAnswerWhole(h.resultText());
            }
            case "portion-threads" -> {
                expectSuccess(h);
                expect(h.get("wrong"), "0", "portion texts that came out wrong");
            }
            case "whole-task" -> {
                expectSuccess(h);
                expect(h.resultText(), Files.readString(Path.of(System.getProperty("tarq.roots")), StandardCharsets.US_ASCII),
                        "result file");
            }
            case "second-initialize" -> {
                expectSuccess(h);
                expect(h.get("exists"), "true", "result file after an answer");
                expect(h.get("exists.after"), "false", "result file after the second set-up");
                expect(h.get("last"), "2", "last number of the second task");
                expect(h.console.size(), 4, "console lines of two set-ups");
            }
            case "null-strings" -> {
                expectSuccess(h);
                expect(h.get("initialize"), "tarq: the task argument text is null", "initialize(null)");
                expect(h.get("add"), "tarq: the answer text is null", "addAnswerString(n, null)");
                expect(h.get("last"), "0", "state after a refused null");
                expect(h.get("created"), "false", "result file after a null answer");
            }
            case "refused" -> {
                expect(h.exit, 255, "exit status");
                expect(h.err, "tarq error: incorrect arguments!\n", "stderr");
                expect(h.console, List.of(), "console lines");
            }
            case "missing-result-directory" -> {
                expect(h.exit, 255, "exit status");
                expect(h.err, "tarq error: couln't open result file!\n", "stderr");
                expect(h.console.size(), 2, "console lines of the set-up");
            }
            default -> throw new IllegalArgumentException("no scenario " + scenario);
        }
    }

    static void expectEveryAnswerWhole(String file) {
        Map<String, Integer> seen = new HashMap<>();
        int at = 0;
        while (at < file.length()) {
            int lineEnd = file.indexOf('\n', at);
            String[] first = file.substring(at, lineEnd).split(" ");
            expect(first[2], "0", "first line of an answer at offset " + at);
            String answer = answerOf(Integer.parseInt(first[0]), Integer.parseInt(first[1]));
            if (!file.startsWith(answer, at)) throw new AssertionError("torn answer at offset " + at);
            seen.merge(first[0] + "/" + first[1], 1, Integer::sum);
            at += answer.length();
        }
        expect(seen.size(), THREADS * ANSWERS, "distinct answers");
        for (Map.Entry<String, Integer> e : seen.entrySet()) expect(e.getValue(), 1, "copies of answer " + e.getKey());
    }
}
