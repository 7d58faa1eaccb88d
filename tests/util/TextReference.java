// For each line of hexadecimal bytes on stdin, decoded as UTF-8 the way the Java platform does,
// prints "<lower-cased text as UTF-8 hex, "-" when empty> <1 if blank> <1 if Java knows every character>".
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.HexFormat;
import java.util.Locale;

public class TextReference {
    public static void main(String[] args) throws Exception {
        BufferedReader in =
                new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
        HexFormat hex = HexFormat.of();
        StringBuilder out = new StringBuilder();
        String line;
        while ((line = in.readLine()) != null) {
            String text = new String(hex.parseHex(line.trim()), StandardCharsets.UTF_8);
            String lower = text.toLowerCase(Locale.ROOT);
            boolean known = true;
            for (int i = 0; i < text.length(); i += Character.charCount(text.codePointAt(i))) {
                known &= Character.isDefined(text.codePointAt(i));
            }
            String lowerHex = hex.formatHex(lower.getBytes(StandardCharsets.UTF_8));
            out.append(lowerHex.isEmpty() ? "-" : lowerHex)
                    .append(' ')
                    .append(text.isBlank() ? '1' : '0')
                    .append(' ')
                    .append(known ? '1' : '0')
                    .append('\n');
        }
        System.out.print(out);
    }
}
