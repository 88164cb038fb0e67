/* The same work as pellwin-mime-decode, over GMime 3: every message's text parts (in
 * UTF-8) into one file, every attachment decoded into a directory.
 *   gmime_decode OUTPUT_DIRECTORY MESSAGE_FILE...
 * Built by bench/mime-decode.sh with pkg-config gmime-3.0. */
#include <gmime/gmime.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

struct state {
    const char *directory;
    FILE *text;
    /* Numbers the output files. It also advances when a file cannot be opened, unlike attachments,
       which counts only those opened and written. */
    unsigned counter;
    size_t attachments;
};

/* GMime calls this for each part of a message, and data carries the shared state. Multipart
   containers are passed over, as GMime visits their children itself. */
static void save_part(GMimeObject *parent, GMimeObject *object, gpointer data)
{
    struct state *state = data;
    (void)parent;
    /* The walk does not descend into an attached message, so it is started again on the inner one
       with the same state. */
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner)
            g_mime_message_foreach(inner, save_part, state);
        return;
    }
    if (!GMIME_IS_PART(object))
        return;
    GMimePart *part = GMIME_PART(object);
    /* Text marked as an attachment is saved as a file instead. */
    if (GMIME_IS_TEXT_PART(object) && !g_mime_part_is_attachment(part)) {
        char *text = g_mime_text_part_get_text(GMIME_TEXT_PART(object));
        if (text) {
            fputs(text, state->text);
            g_free(text);
        }
        return;
    }
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (!content)
        return;
    const char *name = g_mime_part_get_filename(part);
    char path[4096];
    /* Only the part after the last slash is used, and the number keeps equal names apart: two
       parts named "a/b.txt" become 0_b.txt and 1_b.txt if they come first. */
    const char *base = name ? strrchr(name, '/') : NULL;
    snprintf(path, sizeof path, "%s/%u_%s", state->directory, state->counter++,
             base ? base + 1 : (name ? name : "part"));
    /* A stdio stream: buffered, and its flush is no fsync (a GMimeStreamFs flush is). */
    FILE *out = fopen(path, "wb");
    if (!out)
        return;
    /* The stream owns the FILE from here, so the unref below closes it and no fclose is needed. */
    GMimeStream *file = g_mime_stream_file_new(out);
    g_mime_data_wrapper_write_to_stream(content, file);
    g_mime_stream_flush(file);
    g_object_unref(file);
    fprintf(state->text, "[Attachment: %s]", name ? name : "part");
    state->attachments++;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: gmime_decode OUTPUT_DIRECTORY MESSAGE_FILE...\n");
        return 2;
    }
    g_mime_init();
    char textPath[4096];
    snprintf(textPath, sizeof textPath, "%s/text.txt", argv[1]);
    struct state state = {argv[1], fopen(textPath, "wb"), 0, 0};
    if (!state.text)
        return 1;
    int failures = 0;
    for (int i = 2; i < argc; i++) {
        /* A file that cannot be opened or parsed is counted and the loop goes on; one failure is
           enough for exit status 1. */
        GMimeStream *stream = g_mime_stream_fs_open(argv[i], O_RDONLY, 0, NULL);
        if (!stream) {
            failures++;
            continue;
        }
        GMimeParser *parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage *message = g_mime_parser_construct_message(parser, NULL);
        if (message) {
            g_mime_message_foreach(message, save_part, &state);
            fputc('\n', state.text);
            g_object_unref(message);
        } else {
            failures++;
        }
        /* The parser holds its own reference to the stream, so both are released. */
        g_object_unref(parser);
        g_object_unref(stream);
    }
    fclose(state.text);
    printf("%d messages, %zu attachments\n", argc - 2, state.attachments);
    g_mime_shutdown();
    return failures ? 1 : 0;
}
