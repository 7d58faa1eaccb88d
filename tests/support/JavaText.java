// For each line of hexadecimal bytes on stdin prints what the Java platform makes of them:
// "<the text decoded from UTF-8> <the text lower-cased in the root locale> <1 if blank>
// <1 if Java knows every character>", both texts as UTF-8 hex, "-" when empty.
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.HexFormat;
import java.util.Locale;

public class JavaText {
    private static String hexOrDash(HexFormat hex, String text) {
        String out = hex.formatHex(text.getBytes(StandardCharsets.UTF_8));
        return out.isEmpty() ? "-" : out;
    }

    public static void main(String[] args) throws Exception {
        BufferedReader in =
                new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
        HexFormat hex = HexFormat.of();
        StringBuilder out = new StringBuilder();
        String line;
        while ((line = in.readLine()) != null) {
            String text = new String(hex.parseHex(line.trim()), StandardCharsets.UTF_8);
            boolean known = true;
            for (int i = 0; i < text.length(); i += Character.charCount(text.codePointAt(i))) {
                known &= Character.isDefined(text.codePointAt(i));
            }
            out.append(hexOrDash(hex, text))
                    .append(' ')
                    .append(hexOrDash(hex, text.toLowerCase(Locale.ROOT)))
                    .append(' ')
                    .append(text.isBlank() ? '1' : '0')
                    .append(' ')
                    .append(known ? '1' : '0')
                    .append('\n');
        }
        System.out.print(out);
    }
}
