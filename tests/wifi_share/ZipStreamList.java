// Reads a zip from standard input as a stream, the way Android apps read one
// with java.util.zip.ZipInputStream, and prints one line for each entry: its
// name, the number of bytes read and their CRC-32 in hexadecimal, separated
// by tabs. Any failure of the reader (a data descriptor on a stored entry, a
// wrong CRC, a short entry) ends it with an exception and exit status 1.
import java.io.BufferedInputStream;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.zip.CRC32;
import java.util.zip.ZipEntry;
import java.util.zip.ZipInputStream;

public class ZipStreamList {
  public static void main(String[] args) throws IOException {
    PrintStream out = new PrintStream(new FileOutputStream(FileDescriptor.out), true, "UTF-8");
    try (ZipInputStream zip =
        new ZipInputStream(new BufferedInputStream(System.in, 1 << 16), StandardCharsets.UTF_8)) {
      byte[] buffer = new byte[1 << 16];
      for (ZipEntry entry; (entry = zip.getNextEntry()) != null; ) {
        CRC32 crc = new CRC32();
        long length = 0;
        for (int n; (n = zip.read(buffer)) > 0; ) {
          crc.update(buffer, 0, n);
          length += n;
        }
        out.printf("%s\t%d\t%08x%n", entry.getName(), length, crc.getValue());
      }
    }
  }
}
