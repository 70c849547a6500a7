/* What a C program that links GMime 3 does to take a message's parts apart:
 * parses each message file named on the command line, decodes every leaf
 * part (its transfer encoding) to a stream that keeps nothing, and prints
 * the number of messages and of decoded bytes, so that the benchmark can
 * check that it read everything.
 *
 *     gmime_parts FILE...
 *
 * Built by bench/run against Debian's libgmime-3.0-dev.
 */
#include <fcntl.h>
#include <stdio.h>

#include <gmime/gmime.h>

struct tally {
  GMimeStream *sink;
  gint64 bytes;
};

static void decode_part(GMimeObject *parent, GMimeObject *part, gpointer data) {
  struct tally *tally = data;
  (void)parent;
  if (!GMIME_IS_PART(part)) return;
  GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(part));
  if (content == NULL) return;
  ssize_t written = g_mime_data_wrapper_write_to_stream(content, tally->sink);
  if (written > 0) tally->bytes += written;
}

int main(int argc, char **argv) {
  g_mime_init();
  struct tally tally = {g_mime_stream_null_new(), 0};
  int messages = 0;
  for (int i = 1; i < argc; ++i) {
    GError *error = NULL;
    GMimeStream *stream = g_mime_stream_fs_open(argv[i], O_RDONLY, 0, &error);
    if (stream == NULL) {
      fprintf(stderr, "gmime_parts: %s: %s\n", argv[i], error->message);
      return 1;
    }
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, NULL);
    if (message == NULL) {
      fprintf(stderr, "gmime_parts: %s: not a message\n", argv[i]);
      return 1;
    }
    g_mime_message_foreach(message, decode_part, &tally);
    ++messages;
    g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
  }
  g_object_unref(tally.sink);
  g_mime_shutdown();
  printf("%d %lld\n", messages, (long long)tally.bytes);
  return 0;
}
