// Image_open of a 576 × 1200 PNG and BMP, printImgBuffer of that size and a
// 300-byte QR code at level H into a generator whose transmit discards, and
// the code-page conversion of 1000 lines.
#include <benchmark/benchmark.h>

#include <random>

#include <stb_image_write.h>

#include "Image.h"
#include "Printers/Protocol/EscPos/Driver.h"
#include "TempDir.h"
#include "helpers/Helpers.h"

namespace {

using namespace ulvo::Dovrel;

constexpr int kWidth = 576;
constexpr int kHeight = 1200;

class DiscardingDriver : public Printers::Protocol::EscPos::Driver {
public:
    DiscardingDriver() : Driver(1024, 12, 8, 576) {}
    size_t bytes = 0;

    void reset() override {}
    Types::Status getStatus() override { return {}; }
    nlohmann::json getConfig() override { return {}; }
    void setConfig(const nlohmann::json&) override {}
    std::string getModel() const override { return ""; }
    ConnectionType getConnectionType() const override { return USB; }
    std::string getFirmwareVersion() const override { return ""; }
    std::string getManufacturer() const override { return ""; }
    void printUtf8Line(const std::string& text) override { printString(text); }

protected:
    void transmit() override
    {
        bytes += mBuffer.size();
        mBuffer.clear();
    }
};

// A picture with text-like detail: random blocks of dark and light.
std::vector<uint8_t> picture()
{
    std::mt19937 random(1);
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        const uint8_t v = (random() % 4 == 0) ? 20 : 230;
        rgb[i] = rgb[i + 1] = rgb[i + 2] = v;
    }
    return rgb;
}

struct Files {
    testsupport::TempDir dir;
    Files()
    {
        const std::vector<uint8_t> rgb = picture();
        stbi_write_png(dir.file("p.png").c_str(), kWidth, kHeight, 3, rgb.data(), kWidth * 3);
        stbi_write_bmp(dir.file("p.bmp").c_str(), kWidth, kHeight, 3, rgb.data());
    }
};

Files& files()
{
    static Files f;
    return f;
}

void openImage(benchmark::State& state, const char* name)
{
    const std::string path = files().dir.file(name);
    for (auto _ : state) {
        Image image;
        if (Image_open(path, image) != 0)
            state.SkipWithError("Image_open failed");
        benchmark::DoNotOptimize(image.bits.data());
        Image_close(image);
    }
}

void BM_ImageOpenPng(benchmark::State& state) { openImage(state, "p.png"); }
void BM_ImageOpenBmp(benchmark::State& state) { openImage(state, "p.bmp"); }

void BM_PrintImgBuffer(benchmark::State& state)
{
    Image image;
    Image_open(files().dir.file("p.png"), image);
    DiscardingDriver driver;
    for (auto _ : state)
        driver.printImgBuffer(image.bits, kWidth, kHeight);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.bits.size()));
}

void BM_PrintQrHigh(benchmark::State& state)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += char('!' + i % 90);
    const Types::QrCode qr(text, "h");
    DiscardingDriver driver;
    for (auto _ : state)
        driver.printQR(qr);
}

void BM_Utf8ToIbmCcsid1000Lines(benchmark::State& state)
{
    const std::string line = "Ticket 1/2 — Zone A → Κεντρικός Σταθμός, 3,50 €";
    for (auto _ : state)
        for (int i = 0; i < 1000; ++i)
            benchmark::DoNotOptimize(Helpers::utf8ToIbmCcsid(line, 1253));
}

BENCHMARK(BM_ImageOpenPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageOpenBmp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintImgBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintQrHigh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToIbmCcsid1000Lines)->Unit(benchmark::kMillisecond);

} // namespace
