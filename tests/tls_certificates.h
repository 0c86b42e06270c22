// A test certificate authority and a leaf for localhost, 127.0.0.1 and ::1,
// made with the openssl command when a test asks (nothing of the kind is kept
// in the tree).
#pragma once

#include <string>
#include <vector>

#include "support.h"

struct TestCertificates {
    std::string dir;
    std::string ca;        // ca.pem: the authority a client trusts
    std::string cert;      // leaf.pem: the server's certificate
    std::string key;       // leaf.key
    std::string otherKey;  // a key that belongs to no certificate here
    std::string error;     // empty when everything was made
};

// Makes the files in `dir` (which exists).
inline TestCertificates makeTestCertificates(const std::string& dir) {
    TestCertificates c;
    c.dir = dir;
    c.ca = dir + "/ca.pem";
    c.cert = dir + "/leaf.pem";
    c.key = dir + "/leaf.key";
    c.otherKey = dir + "/other.key";
    writeFile(dir + "/leaf.ext",
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n");
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out", c.ca, "-days", "2",
         "-subj", "/CN=orveklib test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.key, "-out", dir + "/leaf.csr", "-subj", "/CN=localhost"},
        {"x509", "-req", "-in", dir + "/leaf.csr", "-CA", c.ca, "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out",
         c.cert, "-days", "2", "-sha256", "-extfile", dir + "/leaf.ext"},
        {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", c.otherKey},
    };
    for (const auto& step : steps) {
        RunResult r = runProgram("/usr/bin/openssl", step, dir);
        if (r.status != 0) {
            c.error = "openssl " + step[0] + ": " + r.err;
            break;
        }
    }
    return c;
}
