// Google credentials: the key file, the signed assertion it makes (checked with the
// key's public half), and the token's fetches against calls the test answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <event2/buffer.h>
#include <event2/event.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/Trace.h"
#include "cloud/Credentials.h"

namespace
{

EVP_PKEY* NewKey()
{
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
}

std::string Pem(EVP_PKEY* pKey)
{
    BIO* pBio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(pBio, pKey, nullptr, nullptr, 0, nullptr, nullptr);
    char* pData = nullptr;
    const long length = BIO_get_mem_data(pBio, &pData);
    std::string pem(pData, static_cast<size_t>(length));
    BIO_free(pBio);
    return pem;
}

std::string FromBase64Url(std::string text)
{
    for (char& c : text)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    text.append((4 - text.size() % 4) % 4, '=');
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    bytes.resize(static_cast<size_t>(length) - std::count(text.end() - 2, text.end(), '='));
    return bytes;
}

struct KeyFile
{
    explicit KeyFile(const std::string& text)
        : path(testing::TempDir() + "s2t-key-" + std::to_string(getpid()) + ".json")
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    ~KeyFile() { std::remove(path.c_str()); }
    std::string path;
};

std::string KeyFileText(const std::string& pem, const std::string& type = "service_account")
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"type", type},
                                      {"client_email", "s2t@p.iam.gserviceaccount.com"},
                                      {"private_key_id", "k1"},
                                      {"private_key", pem},
                                      {"token_uri", "http://127.0.0.1:9/token"}})
    {
        writer.Key(name);
        writer.String(value.c_str());
    }
    writer.EndObject();
    return buffer.GetString();
}

TEST(ServiceAccount, SignsAnAssertionItsPublicKeyVerifies)
{
    EVP_PKEY* pKey = NewKey();
    KeyFile file(KeyFileText(Pem(pKey)));
    ServiceAccount account;
    std::string why;
    ASSERT_TRUE(account.Load(file.path, why)) << why;
    const std::string assertion = account.Assertion(1700000000);
    const size_t first = assertion.find('.');
    const size_t second = assertion.rfind('.');
    ASSERT_NE(first, second);
    EXPECT_EQ(FromBase64Url(assertion.substr(0, first)), R"({"alg":"RS256","typ":"JWT","kid":"k1"})");
    EXPECT_EQ(FromBase64Url(assertion.substr(first + 1, second - first - 1)),
              R"({"iss":"s2t@p.iam.gserviceaccount.com","scope":"https://www.googleapis.com/auth/cloud-platform",)"
              R"("aud":"http://127.0.0.1:9/token","iat":1700000000,"exp":1700003600})");
    EXPECT_EQ(assertion.find_first_of("+/="), std::string::npos);
    const std::string signature = FromBase64Url(assertion.substr(second + 1));
    EVP_MD_CTX* pContext = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(pContext, nullptr, EVP_sha256(), nullptr, pKey);
    EXPECT_EQ(EVP_DigestVerify(pContext, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(assertion.data()), second),
              1);
    EVP_MD_CTX_free(pContext);
    EVP_PKEY_free(pKey);
}

TEST(ServiceAccount, RefusesAKeyFileItCannotUseAndSaysWhy)
{
    EVP_PKEY* pKey = NewKey();
    const std::string pem = Pem(pKey);
    EVP_PKEY_free(pKey);
    const std::pair<std::string, std::string> cases[] = {
        {"{", "Missing a name for object member."},
        {"[]", "not a JSON object"},
        {R"({"type": "service_account"})", "no \"client_email\""},
        {KeyFileText(pem, "authorized_user"), "\"type\" is not \"service_account\""},
        {KeyFileText("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
         "\"private_key\" is not an RSA private key in PEM"},
    };
    for (const auto& [text, said] : cases)
    {
        KeyFile file(text);
        ServiceAccount account;
        std::string why;
        EXPECT_FALSE(account.Load(file.path, why));
        EXPECT_EQ(why, said) << text;
    }
    ServiceAccount account;
    std::string why;
    EXPECT_FALSE(account.Load(testing::TempDir() + "missing/key.json", why));
    EXPECT_EQ(why, "No such file or directory");
}

// The token's calls, answered by the test.
struct TokenCloud : CloudExchange::Maker, CloudExchange, Credentials::Waiter
{
    std::unique_ptr<CloudExchange> NewExchange(Owner& owner, const std::string&) override
    {
        pOwner = &owner;
        return std::unique_ptr<CloudExchange>(new Forward{*this});
    }
    bool CreateConnection(const std::string& uri) override
    {
        calls.push_back(uri);
        return true;
    }
    bool MakeRequest(const Request& request) override
    {
        std::string body(request.pBody != nullptr ? evbuffer_get_length(request.pBody) : 0, '\0');
        if (request.pBody != nullptr)
            evbuffer_copyout(request.pBody, &body[0], body.size());
        calls.back() += std::string(request.secret ? " secret " : " ") + request.contentType + " " + body;
        for (const auto& header : request.headers)
            calls.back() += " " + header.first + ": " + header.second;
        return true;
    }
    void Release() override {}
    void OnToken(bool ok) override { told.push_back(ok); }
    void Answer(int status, const std::string& body) { pOwner->OnComplete(Outcome::Answered, {status, "", body}); }

    // One per fetch, handing every call to the test.
    struct Forward : CloudExchange
    {
        explicit Forward(TokenCloud& cloud)
            : cloud(cloud)
        {
        }
        bool CreateConnection(const std::string& uri) override { return cloud.CreateConnection(uri); }
        bool MakeRequest(const Request& request) override { return cloud.MakeRequest(request); }
        void Release() override {}
        TokenCloud& cloud;
    };

    Owner* pOwner = nullptr;
    std::vector<std::string> calls;
    std::vector<bool> told;
};

TEST(Credentials, FetchOneTokenAtATimeForEveryoneWaitingAndFailFastAfterAFailure)
{
    event_base* pBase = event_base_new();
    Metrics metrics;
    TokenCloud cloud;
    CloudSettings settings;
    settings.credentials = "metadata";
    settings.metadataEndpoint = "http://169.254.169.254";
    Credentials credentials(settings, cloud, pBase, metrics);
    Trace::Flush();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(credentials.Load());
    credentials.Start();
    credentials.Wait(cloud);
    credentials.Wait(cloud);
    EXPECT_FALSE(credentials.Valid());
    ASSERT_EQ(cloud.calls, std::vector<std::string>{"http://169.254.169.254/computeMetadata/v1/instance/"
                                                    "service-accounts/default/token secret application/json  "
                                                    "Metadata-Flavor: Google"});
    cloud.Answer(200, R"({"access_token":"ya29.t","expires_in":3599,"token_type":"Bearer"})");
    EXPECT_EQ(cloud.told, (std::vector<bool>{true, true}));
    EXPECT_TRUE(credentials.Valid());
    EXPECT_EQ(credentials.Token(), "ya29.t");

    size_t fetches = 1;
    for (const char* reply : {R"({"access_token":"","expires_in":3599})", R"({"access_token":"x"})",
                              R"({"access_token":"x","expires_in":9,"token_type":"MAC"})", "<html>"})
    {
        credentials.OnTimer(); // the next fetch is due
        cloud.Answer(200, reply);
        credentials.Wait(cloud); // within the wait after a failure: told at once, nothing asked
        EXPECT_EQ(cloud.told.back(), false) << reply;
        EXPECT_EQ(cloud.calls.size(), ++fetches) << reply;
    }
    credentials.Release();
    event_base_free(pBase);
    Trace::Flush();
    const std::string traced = testing::internal::GetCapturedStdout();
    EXPECT_NE(traced.find("Access token fetched: valid for [3599] sec\n"), std::string::npos);
    EXPECT_NE(traced.find("Access token not fetched: next try in [1] sec\n"), std::string::npos);
    EXPECT_EQ(traced.find("ya29"), std::string::npos);
}

} // namespace
