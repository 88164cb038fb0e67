#!/usr/bin/python3
# Makes the decoding corpus with real mail programs: Python's email package, mpack and
# mutt in batch mode (its sendmail is a script that writes the message to a file). Each
# message NAME.eml gets NAME.expected: the text parts as they were given to the program,
# and one "attachment <md5> <name>" line per file attached. Run from this directory:
#   /usr/bin/python3 generate.py
import hashlib, os, random, shutil, subprocess, tempfile
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.policy import SMTP, compat32, default

here = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(1994)
work = tempfile.mkdtemp()


def data(n):
    return bytes(rng.randrange(256) for _ in range(n))


def save(name, message_bytes, texts, attachments):
    with open(os.path.join(here, name + ".eml"), "wb") as f:
        f.write(message_bytes)
    with open(os.path.join(here, name + ".expected"), "w", encoding="utf-8") as f:
        for text in texts:
            f.write("text " + str(len(text.encode("utf-8"))) + "\n" + text + "\n")
        for filename, content in attachments:
            f.write("attachment " + hashlib.md5(content).hexdigest() + " " + filename + "\n")


def headers(m, subject):
    m["From"] = "Corpus Maker <maker@example.org>"
    m["To"] = "reader@example.org"
    m["Subject"] = subject
    m["Date"] = "Thu, 31 Dec 2026 08:00:00 +0000"
    m["Message-ID"] = "<" + subject.replace(" ", "-") + "@corpus.example.org>"


# --- Python's email package -------------------------------------------------------
plain = "Hello,\n\nthis is a plain message with a caf\u00e9 and a euro sign \u20ac.\nBye.\n"
for name, cte in [("python-utf8-qp", "quoted-printable"), ("python-utf8-base64", "base64"),
                  ("python-utf8-8bit", "8bit")]:
    m = EmailMessage()
    headers(m, name)
    m.set_content(plain, cte=cte)
    save(name, m.as_bytes(policy=SMTP.clone(linesep="\n")), [plain], [])

latin = "Gr\u00fc\u00dfe aus K\u00f6ln, \u00e0 bient\u00f4t.\n" + "long line " * 12 + "\n"
m = EmailMessage()
headers(m, "python-latin1-qp")
m.set_content(latin, charset="iso-8859-1", cte="quoted-printable")
save("python-latin1-qp", m.as_bytes(policy=SMTP.clone(linesep="\n")), [latin], [])

body = "See the three files attached.\n"
pdf, png, csv = data(5000), data(1234), "a,b,c\n1,2,3\n".encode()
m = EmailMessage()
headers(m, "python-mixed-attachments")
m.set_content(body)
m.add_attachment(pdf, maintype="application", subtype="pdf", filename="report.pdf")
m.add_attachment(png, maintype="image", subtype="png", filename="picture.png")
m.add_attachment(csv, maintype="text", subtype="csv", filename="table.csv")
save("python-mixed-attachments", m.as_bytes(policy=SMTP.clone(linesep="\n")), [body],
     [("report.pdf", pdf), ("picture.png", png), ("table.csv", csv)])

longname = "R\u00e9sum\u00e9 f\u00fcr das Jahr 2026 mit einem sehr langen Dateinamen.txt"
content = "Inhalt der Datei\n".encode()
m = EmailMessage()
headers(m, "python-rfc2231-name")
m.set_content(body)
m.add_attachment(content, maintype="application", subtype="octet-stream", filename=longname)
save("python-rfc2231-name", m.as_bytes(policy=SMTP.clone(linesep="\n")), [body], [(longname, content)])

alt_plain = "The plain alternative.\n"
m = EmailMessage()
headers(m, "python-alternative")
m.set_content(alt_plain)
m.add_alternative("<html><body><p>The <b>HTML</b> alternative.</p></body></html>\n", subtype="html")
save("python-alternative", m.as_bytes(policy=SMTP.clone(linesep="\n")), [alt_plain], [])

inner = EmailMessage()
headers(inner, "python-inner")
inner_text = "The forwarded message's own text.\n"
inner.set_content(inner_text)
inner_file = data(300)
inner.add_attachment(inner_file, maintype="application", subtype="octet-stream", filename="inner.bin")
outer_text = "Forwarding the message below.\n"
m = EmailMessage()
headers(m, "python-forward")
m.set_content(outer_text)
m.add_attachment(inner)
save("python-forward", m.as_bytes(policy=SMTP.clone(linesep="\n")), [outer_text, inner_text],
     [("inner.bin", inner_file)])

enriched_text = "Some <bold>bold</bold> and <italic>italic</italic> text.\n\nA new paragraph.\n"
m = EmailMessage()
headers(m, "python-enriched")
m.set_content(enriched_text, subtype="enriched")
save("python-enriched", m.as_bytes(policy=SMTP.clone(linesep="\n")),
     ["Some bold and italic text.\nA new paragraph. "], [])

# The legacy API, with CRLF line ends as on the wire.
legacy_text = "Sent with the compat32 API over CRLF lines.\n"
legacy_file = data(777)
m = MIMEMultipart()
headers(m, "python-legacy-crlf")
m.attach(MIMEText(legacy_text, "plain", "utf-8"))
part = MIMEApplication(legacy_file, Name="legacy.dat")
part["Content-Disposition"] = 'attachment; filename="legacy.dat"'
m.attach(part)
save("python-legacy-crlf", m.as_bytes(policy=compat32.clone(linesep="\r\n")),
     [legacy_text], [("legacy.dat", legacy_file)])

# --- mpack -------------------------------------------------------------------------
def mpack(name, files, description=None, content_type=None):
    out = os.path.join(work, name + ".msg")
    args = ["mpack", "-s", name, "-o", out]
    if description is not None:
        path = os.path.join(work, name + ".desc")
        with open(path, "w") as f:
            f.write(description)
        args += ["-d", path]
    if content_type:
        args += ["-c", content_type]
    subprocess.run(args + [f for f, _ in files], check=True, cwd=work)
    with open(out, "rb") as f:
        text = f.read()
    # mpack writes no From or Date; a mailbox wants them.
    text = b"From: maker@example.org\nDate: Thu, 31 Dec 2026 08:00:00 +0000\n" + text
    save(name, text, [description] if description else [],
         [(os.path.basename(f), c) for f, c in files])


def workfile(filename, content):
    path = os.path.join(work, filename)
    with open(path, "wb") as f:
        f.write(content)
    return path, content


mpack("mpack-binary", [workfile("archive.tar.gz", data(20000))])
mpack("mpack-described", [workfile("notes.bin", data(999))],
      description="The notes you asked for.\n")
mpack("mpack-image-type", [workfile("photo.gif", b"GIF89a" + data(2000))],
      content_type="image/gif")

# --- mutt in batch mode --------------------------------------------------------------
spool = os.path.join(work, "sent")
sendmail = os.path.join(work, "sendmail")
with open(sendmail, "w") as f:
    f.write("#!/bin/sh\ncat > '%s'\n" % spool)
os.chmod(sendmail, 0o755)
muttrc = os.path.join(work, "muttrc")
with open(muttrc, "w") as f:
    f.write('set sendmail="%s"\nset from="maker@example.org"\nset use_from=yes\n'
            'set hostname="corpus.example.org"\nset record=""\nset charset="utf-8"\n'
            'set send_charset="us-ascii:utf-8"\nunset signature\nset copy=no\n' % sendmail)


def mutt(name, text, files):
    env = dict(os.environ, HOME=work, LC_ALL="C.UTF-8")
    args = ["mutt", "-n", "-F", muttrc, "-s", name]
    if files:
        args += ["-a"] + [f for f, _ in files]
    args += ["--", "reader@example.org"]
    subprocess.run(args, input=text.encode(), check=True, env=env, cwd=work)
    with open(spool, "rb") as f:
        save(name, f.read(), [text], [(os.path.basename(f), c) for f, c in files])


mutt("mutt-plain", "A plain note from mutt with \u00fcml\u00e4uts.\n", [])
mutt("mutt-attachments", "Two files from mutt.\n",
     [workfile("image.jpg", data(4096)), workfile("list.txt", b"one\ntwo\nthree\n")])
mutt("mutt-binary-only", "", [workfile("blob.bin", data(60000))])

shutil.rmtree(work)
